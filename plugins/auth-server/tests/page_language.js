// Runs a result page's inline script as a browser would, once for each preferred language
// (null: the browser reports none), and prints what the page then shows, as a JSON array.
//   node page_language.js page.html '["pt-BR", null]'
'use strict';
const fs = require('fs');
const vm = require('vm');

const html = fs.readFileSync(process.argv[2], 'utf8');
const languages = JSON.parse(process.argv[3]);
const match = /<script>([\s\S]*?)<\/script>/.exec(html);
if (!match) {
  console.error('no inline script');
  process.exit(2);
}

const shown = languages.map((language) => {
  const elements = { title: { textContent: '' }, desc: { textContent: '' } };
  const document = {
    title: /<title>([^<]*)<\/title>/.exec(html)[1],
    documentElement: { lang: /<html lang="([^"]*)"/.exec(html)[1] },
    getElementById: (id) => elements[id] || null,
  };
  const navigator = language === null ? {} : { language };
  vm.runInNewContext(match[1], { document, navigator });
  return {
    lang: document.documentElement.lang,
    title: elements.title.textContent,
    desc: elements.desc.textContent,
    documentTitle: document.title,
  };
});
console.log(JSON.stringify(shown));
