// Parses docs/asyncapi.yaml with the AsyncAPI parser and lints docs/openapi.yaml with Redocly.
// Exits 0 when both are clean, 1 when either reports an error.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { Parser, fromFile } from '@asyncapi/parser';

const here = path.dirname(fileURLToPath(import.meta.url));
const docs = path.resolve(here, '..');
let failed = false;

const parser = new Parser();
const { document, diagnostics } = await fromFile(parser, path.join(docs, 'asyncapi.yaml')).parse();
const errors = diagnostics.filter((d) => d.severity === 0);
for (const d of errors) console.log(`asyncapi: ${d.message} at ${d.path.join('/')}`);
if (!document || errors.length > 0) {
  failed = true;
} else {
  console.log(`asyncapi: ${document.channels().length} channels, ` +
              `${document.operations().length} operations parsed`);
}

const lint = spawnSync(path.join(here, 'node_modules', '.bin', 'redocly'),
                       ['lint', '--config', path.join(here, 'redocly.yaml'), '--format', 'stylish',
                        path.join(docs, 'openapi.yaml')],
                       { encoding: 'utf8',
                         env: { ...process.env, REDOCLY_TELEMETRY: 'off',
                                REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true' } });
const report = `${lint.stdout ?? ''}${lint.stderr ?? ''}`.trim();
console.log(report);
// Clean means no error and no warning.
if (lint.status !== 0 || /\b(warning|error)\b/.test(report)) failed = true;
process.exit(failed ? 1 : 0);
