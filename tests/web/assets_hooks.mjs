// Module hooks for running the interface's modules under node: their absolute "/assets/..."
// imports resolve to the web folder given at registration, as the page's origin serves them.
let web;

export async function initialize(data) {
  web = data.web;
}

export async function resolve(specifier, context, next) {
  if (specifier.startsWith("/assets/")) return next(new URL(`.${specifier}`, web).href, context);
  return next(specifier, context);
}
