// Reads a JSON array of {input, base} cases from the file named on the command line and prints,
// for each, what Node's URL class makes of it.
'use strict';
const fs = require('fs');

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const fields = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
                'pathname', 'search', 'hash'];
const results = cases.map(({input, base}) => {
  let url;
  try {
    url = base === null ? new URL(input) : new URL(input, base);
  } catch (error) {
    return {ok: false};
  }
  const result = {ok: true};
  for (const field of fields) result[field] = url[field];
  return result;
});
process.stdout.write(JSON.stringify(results));
