// Small helpers for building elements once and updating them in place.

/**
 * Creates an element. `props` sets properties (className, type, title, spellcheck, …),
 * `dataset.*`, attributes written as `attr:NAME` (left out when false), and listeners written
 * as `onEVENT`. Null and undefined values are skipped.
 */
export function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2).toLowerCase(), value);
    } else if (key.startsWith('attr:')) {
      if (value !== false) node.setAttribute(key.slice(5), value === true ? '' : String(value));
    } else if (key === 'dataset') {
      Object.assign(node.dataset, value);
    } else {
      node[key] = value;
    }
  }
  node.append(...children.flat().filter((c) => c !== null && c !== undefined && c !== false));
  return node;
}

/** Sets a node's text only when it differs, so unchanged text is not laid out again. */
export function setText(node, text) {
  const value = String(text ?? '');
  if (node.textContent !== value) node.textContent = value;
}

/** Shows or hides a node. */
export function show(node, visible) {
  if (node.hidden === Boolean(visible)) node.hidden = !visible;
}

/** Sets an attribute (or removes it for null/undefined/false) only when it differs. */
export function setAttr(node, name, value) {
  if (value === null || value === undefined || value === false) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
    return;
  }
  const text = value === true ? '' : String(value);
  if (node.getAttribute(name) !== text) node.setAttribute(name, text);
}

/** Sets a form control's value unless it already shows it (keeps the caret where it is). */
export function setValue(control, value) {
  const text = String(value ?? '');
  if (control.value !== text) control.value = text;
}

/**
 * Makes `container`'s children one per item, in order, reusing the element made for the
 * same key before: `create(item)` makes a new one, `update(node, item)` refreshes one.
 * Elements whose items are gone are removed; nothing else is re-created.
 */
export function syncList(container, items, key, create, update) {
  const existing = new Map();
  for (const child of container.children) {
    if (child.dataset.key !== undefined) existing.set(child.dataset.key, child);
  }
  let cursor = container.firstElementChild;
  for (const item of items) {
    const k = String(key(item));
    let node = existing.get(k);
    if (node) {
      existing.delete(k);
    } else {
      node = create(item);
      node.dataset.key = k;
    }
    update(node, item);
    if (node !== cursor) container.insertBefore(node, cursor);
    else cursor = cursor.nextElementSibling;
  }
  for (const stale of existing.values()) stale.remove();
}

/** True for elements that take typed text or choices: shortcuts never act there. */
export function isTextEntry(element) {
  if (!(element instanceof Element)) return false;
  const tag = element.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || element.isContentEditable;
}
