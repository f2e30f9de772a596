// Small DOM helpers. Text from the daemon only ever becomes text nodes or
// attribute values, never markup.

// h('button', {class: 'x', onclick: f}, 'text', child, [more]) builds an
// element. Attributes that are null, undefined or false are left out;
// "on..." attributes become listeners; "value" and "checked" set the
// element's properties.
export function h(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  // The daemon judges what is entered, and its messages say what is wrong;
  // the browser's own checks would stop a form before it is asked.
  if (tag === 'form') element.noValidate = true;
  for (const [name, value] of Object.entries(attributes)) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith('on')) element.addEventListener(name.slice(2), value);
    else if (name === 'value' || name === 'checked') element[name] = value;
    else if (name === 'dataset') Object.assign(element.dataset, value);
    else element.setAttribute(name, value === true ? '' : String(value));
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(element, child);
    else element.append(child instanceof Node ? child : String(child));
  }
}

// Replaces everything inside the element.
export function fill(element, ...children) {
  element.replaceChildren();
  append(element, children);
  return element;
}

// A labelled form field; `control` is the input element.
export function field(label, control, hint) {
  return h('label', { class: 'field' }, h('span', {}, label), control, hint ? h('small', {}, hint) : null);
}

export function textInput(name, value = '', attributes = {}) {
  return h('input', { name, value: value ?? '', ...attributes });
}

export function numberInput(name, value, attributes = {}) {
  return h('input', { name, type: 'number', step: 'any', value: value ?? '', ...attributes });
}

export function checkbox(name, checked, attributes = {}) {
  return h('input', { name, type: 'checkbox', checked: Boolean(checked), ...attributes });
}

export function select(name, options, selected, attributes = {}) {
  const element = h('select', { name, ...attributes },
    options.map(([value, label]) => h('option', { value }, label)));
  element.value = selected ?? '';
  return element;
}

export function button(label, onclick, attributes = {}) {
  return h('button', { type: 'button', onclick, ...attributes }, label);
}

// The number in an input, or 0 when it is empty or not a number.
export function numberOf(input) {
  const value = Number(input.value);
  return Number.isFinite(value) ? value : 0;
}

// An error line inside a form: shown when set with a text, hidden when empty.
export function errorLine() {
  const line = h('p', { class: 'form-error', role: 'alert' });
  return {
    element: line,
    show(error) { line.textContent = error ? (error.message || String(error)) : ''; },
  };
}

export function formatTime(unixSeconds) {
  return new Date(unixSeconds * 1000).toLocaleString();
}

export function formatNumber(value) {
  return Number.isFinite(value) ? String(Math.round(value * 100) / 100) : '';
}

// Saves a text as a file the browser downloads.
export function download(filename, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = h('a', { href: url, download: filename });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// Asks a yes/no question in the page's dialog; resolves true for yes.
export function confirmDialog(text, yesLabel = 'OK') {
  const dialog = document.getElementById('ask');
  document.getElementById('ask-text').textContent = text;
  document.getElementById('ask-yes').textContent = yesLabel;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'yes'), { once: true });
    dialog.returnValue = '';
    dialog.showModal();
  });
}
