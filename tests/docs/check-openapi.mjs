// Reads docs/openapi.yaml, checks it as an OpenAPI 3.1 document, checks every
// example in it against the schema it illustrates, and writes the document as
// JSON for the C++ test that compares it with the code and a running server.
//
//   node check-openapi.mjs <openapi.yaml> <out.json>
//
// Exit status 0 when all is well; otherwise every fault is printed.
import { readFileSync, writeFileSync } from "node:fs";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import YAML from "yaml";

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error("usage: node check-openapi.mjs <openapi.yaml> <out.json>");
  process.exit(2);
}

const faults = [];
const doc = YAML.parse(readFileSync(input, "utf8"), { strict: true, uniqueKeys: true, prettyErrors: true });

const validator = new Validator();
const result = await validator.validate(doc);
if (validator.version !== "3.1") faults.push(`not an OpenAPI 3.1 document (found version ${validator.version})`);
if (!result.valid) faults.push(`not a valid OpenAPI document:\n${JSON.stringify(result.errors, null, 2)}`);

// Every schema is compiled by its place in the document, so that the
// document's own "#/components/..." references resolve.
const ajv = new Ajv2020({ strict: false, validateSchema: false, allErrors: true });
addFormats(ajv);
ajv.addSchema(doc, "openapi");
const pointer = (parts) => "#" + parts.map((p) => "/" + String(p).replaceAll("~", "~0").replaceAll("/", "~1")).join("");
const resolve = (obj) => {
  // Follows a "$ref" to components (responses, parameters, headers).
  let o = obj;
  for (let i = 0; o && o.$ref && i < 10; i++) {
    o = o.$ref.slice(2).split("/").map((p) => p.replaceAll("~1", "/").replaceAll("~0", "~")).reduce((a, k) => a?.[k], doc);
  }
  return o;
};

function checkExample(where, schemaPath, value) {
  const validate = ajv.compile({ $ref: "openapi" + pointer(schemaPath) });
  if (!validate(value)) faults.push(`${where}: example does not fit its schema: ${ajv.errorsText(validate.errors)}`);
}

// `skip`: names of request examples that show an error answer; they are
// meant not to fit.
function checkContent(where, base, content, skip = new Set()) {
  for (const [type, media] of Object.entries(content ?? {})) {
    if (!media.schema) continue;
    for (const [name, ex] of Object.entries(media.examples ?? {})) {
      if (skip.has(name)) continue;
      const example = resolve(ex);
      if (example && "value" in example) checkExample(`${where} ${type} example ${name}`, [...base, type, "schema"], example.value);
    }
  }
}

const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
for (const [path, item] of Object.entries(doc.paths ?? {})) {
  for (const method of methods) {
    const op = item[method];
    if (!op) continue;
    const at = ["paths", path, method];
    const where = `${method.toUpperCase()} ${path}`;
    // A request example is paired with the response example of the same name.
    const errorExamples = new Set();
    for (const [status, r] of Object.entries(op.responses ?? {})) {
      if (Number(status) < 400) continue;
      for (const media of Object.values(resolve(r).content ?? {})) {
        for (const name of Object.keys(media.examples ?? {})) errorExamples.add(name);
      }
    }
    (op.parameters ?? []).forEach((p, i) => {
      const param = resolve(p);
      if (!param.schema || !param.examples) return;
      const schemaPath = p.$ref ? [...p.$ref.slice(2).split("/"), "schema"] : [...at, "parameters", i, "schema"];
      for (const [name, ex] of Object.entries(param.examples)) {
        if (errorExamples.has(name)) continue;
        checkExample(`${where} parameter ${param.name} example ${name}`, schemaPath, resolve(ex).value);
      }
    });
    if (op.requestBody) checkContent(`${where} request`, [...at, "requestBody", "content"], op.requestBody.content, errorExamples);
    for (const [status, r] of Object.entries(op.responses ?? {})) {
      const base = r.$ref ? [...r.$ref.slice(2).split("/"), "content"] : [...at, "responses", status, "content"];
      checkContent(`${where} ${status}`, base, resolve(r).content);
    }
  }
}

if (faults.length > 0) {
  console.error(faults.join("\n"));
  process.exit(1);
}
writeFileSync(output, JSON.stringify(doc));
