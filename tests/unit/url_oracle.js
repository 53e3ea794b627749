// Oracle for the URL differential test (core_url_test.cpp): reads a JSON array of
// {"input": string, "base": string|null} on stdin and prints a JSON array with, for each case,
// what Node's WHATWG `URL` makes of it: {"ok": false} or the URL's components.
'use strict';

let text = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { text += chunk; });
process.stdin.on('end', () => {
  const cases = JSON.parse(text);
  const results = cases.map(({ input, base }) => {
    try {
      const url = base == null ? new URL(input) : new URL(input, base);
      return {
        ok: true,
        href: url.href,
        protocol: url.protocol,
        username: url.username,
        password: url.password,
        hostname: url.hostname,
        port: url.port,
        pathname: url.pathname,
        search: url.search,
        hash: url.hash,
        origin: url.origin,
      };
    } catch (e) {
      return { ok: false };
    }
  });
  process.stdout.write(JSON.stringify(results));
});
