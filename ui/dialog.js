// A question the page asks before it does something that cannot be undone, in a modal dialog
// of its own (the browser's confirm() would halt the page and look like no part of it).
//
// The focus starts on the safe answer, so Enter alone never does the harm; Escape gives the
// safe answer too. When the dialog closes the focus goes back where it was, if that element
// can still take it. The dialog is built on first use and reused.

import { h, setText } from './dom.js';

let view = null;
let settle = null; // resolves the question being asked

function build() {
  const title = h('h2', { id: 'confirm-title' });
  const message = h('p', { className: 'confirm-message', id: 'confirm-message' });
  const cancel = h('button', { type: 'button', onclick: () => dialog.close('cancel') });
  const confirm = h('button', { type: 'button', className: 'danger', onclick: () => dialog.close('confirm') });
  const dialog = h('dialog', {
    className: 'confirm',
    'attr:aria-labelledby': 'confirm-title',
    'attr:aria-describedby': 'confirm-message',
  }, title, message, h('div', { className: 'confirm-actions' }, cancel, confirm));
  // Escape, and any other way the dialog closes, answers with its returnValue: '' unless a
  // button set it.
  dialog.addEventListener('close', () => {
    const answer = settle;
    settle = null;
    answer?.(dialog.returnValue === 'confirm');
  });
  document.body.append(dialog);
  return { dialog, title, message, cancel, confirm };
}

/**
 * Asks the operator: `title` above `message`, and two buttons, `cancelText` (focused) and
 * `confirmText`. Resolves true only when `confirmText` was chosen. While a question is open a
 * second one is answered false at once.
 *
 * @param {{ title: string, message: string, confirmText: string, cancelText: string }} question
 * @returns {Promise<boolean>}
 */
export function ask({ title, message, confirmText, cancelText }) {
  view ??= build();
  const { dialog, cancel, confirm } = view;
  if (dialog.open) return Promise.resolve(false);
  setText(view.title, title);
  setText(view.message, message);
  setText(cancel, cancelText);
  setText(confirm, confirmText);
  const before = document.activeElement;
  return new Promise((resolve) => {
    settle = (yes) => {
      if (before instanceof HTMLElement && before.isConnected && before !== document.body) before.focus();
      resolve(yes);
    };
    dialog.returnValue = '';
    dialog.showModal();
    cancel.focus();
  });
}
