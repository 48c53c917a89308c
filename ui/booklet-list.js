// Placeholder until this area is built.
export function mount() {}
