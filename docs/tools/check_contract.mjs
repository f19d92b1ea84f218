// Parses docs/asyncapi.yaml with the AsyncAPI parser and lints docs/openapi.yaml with Redocly.
// Exits 0 when both are clean, 1 when either reports an error.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import path from 'node:path';
import { Parser, fromFile } from '@asyncapi/parser';
import Ajv2020 from 'ajv/dist/2020.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const docs = path.resolve(here, '..');
let failed = false;

// The payload schemas are JSON Schema 2020-12, a format the AsyncAPI parser does not know by
// itself (it leaves the schemas of an AsyncAPI 3 document unchecked): they are taken as they
// are here, and checked below against the 2020-12 meta-schema and compiled, references and all.
const schemaFormat = 'application/schema+json;version=2020-12';
const parser = new Parser();
parser.registerSchemaParser({
  getMimeTypes: () => [schemaFormat],
  parse: async (input) => input.data,
  validate: async () => [],
});
const { document, diagnostics } = await fromFile(parser, path.join(docs, 'asyncapi.yaml')).parse();
const errors = diagnostics.filter((d) => d.severity === 0);
for (const d of errors) console.log(`asyncapi: ${d.message} at ${d.path.join('/')}`);
if (!document || errors.length > 0) {
  failed = true;
} else {
  console.log(`asyncapi: ${document.channels().length} channels, ` +
              `${document.operations().length} operations parsed`);
}

const ajv = new Ajv2020({ strict: false, allErrors: true });
const schemaDir = path.join(docs, 'schemas');
const schemas = fs.readdirSync(schemaDir).filter((f) => f.endsWith('.json')).sort()
  .map((f) => [f, JSON.parse(fs.readFileSync(path.join(schemaDir, f), 'utf8'))]);
for (const [file, schema] of schemas) {
  if (!ajv.validateSchema(schema)) {
    failed = true;
    for (const e of ajv.errors ?? []) console.log(`schemas/${file}: ${e.instancePath} ${e.message}`);
  } else {
    ajv.addSchema(schema);
  }
}
for (const [file, schema] of schemas) {
  try {
    ajv.getSchema(schema.$id) ?? ajv.compile(schema);
  } catch (e) {
    failed = true;
    console.log(`schemas/${file}: ${e.message}`);
  }
}
console.log(`schemas: ${schemas.length} checked as JSON Schema 2020-12`);
if (document) {
  for (const m of document.allMessages()) {
    const format = m.payload()?.schemaFormat?.() ?? m.json('payload')?.schemaFormat;
    if (format !== undefined && format !== schemaFormat) {
      failed = true;
      console.log(`asyncapi: message ${m.id()} declares ${format}, not ${schemaFormat}`);
    }
  }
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
