// el("button", {class: "x"}, "text", child): a small element builder, no markup strings.
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
  node.append(...children);
  return node;
}

// A box with its title above it; the title also names the box for assistive tools.
export function labelledBox(title, box) {
  const id = `${box.id || title.toLowerCase().replace(/\W+/g, "-")}-title`;
  box.setAttribute("aria-labelledby", id);
  return el("div", { class: "box" }, el("h4", { id }, title), box);
}

// A control with its label: the label names the control and a click on it reaches it.
export function field(label, input) {
  return el("label", { class: "field" }, label, " ", input);
}
