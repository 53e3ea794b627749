// Oracle for the app-page rule test (app_page_test.cpp): reads a JSON array of
// {"url": string, "js": string} on stdin and prints, for each case, what the page-script form
// of the rule answers on a page at that address.
'use strict';

let text = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { text += chunk; });
process.stdin.on('end', () => {
  const cases = JSON.parse(text);
  const results = cases.map(({ url, js }) => {
    const window = { location: new URL(url) };
    return new Function('window', 'return ' + js)(window) === true;
  });
  process.stdout.write(JSON.stringify(results));
});
