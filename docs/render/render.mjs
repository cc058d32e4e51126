// Renders the API reference to one self-contained HTML page:
//
//   node docs/render/render.mjs docs/openapi.yaml build/docs/index.html
//
// The page is prerendered, and the script that makes it interactive is
// written into the page instead of being loaded from elsewhere, so the file
// works alone, offline, from disk.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error("usage: node render.mjs <openapi.yaml> <out.html>");
  process.exit(2);
}
// The renderer's own floor; Debian 12's nodejs package is older.
const [major, minor] = process.versions.node.split(".").map(Number);
if (major < 20 || (major === 20 && minor < 19)) {
  console.error(`make docs needs Node.js 20.19 or later; this is ${process.versions.node}`);
  process.exit(1);
}
const here = dirname(fileURLToPath(import.meta.url));
const cli = join(here, "node_modules/@redocly/cli");
const scratch = mkdtempSync(join(tmpdir(), "quireprint-docs-"));
try {
  const page = join(scratch, "index.html");
  execFileSync(process.execPath, [join(cli, "bin/cli.js"), "build-docs", input, "-o", page], {
    stdio: ["ignore", "ignore", "inherit"],
    env: { ...process.env, REDOCLY_TELEMETRY: "off", REDOCLY_SUPPRESS_UPDATE_NOTICE: "true" },
  });
  let html = readFileSync(page, "utf8");
  // The renderer's own bundle declares `const {RedocStandalone, hydrate, init}`
  // and ends in an export of them; inline, the declaration is all the page needs.
  const bundle = readFileSync(join(cli, "lib/chunks/redoc.standalone.js"), "utf8")
    .replace(/export\s*\{[^}]*\};?\s*$/, "")
    .replaceAll("</script", "<\\/script");
  const remote = /import \{ hydrate \} from "https:[^"]+";/;
  if (!remote.test(html)) throw new Error("the rendered page no longer loads its script as expected");
  html = html.replace(/<link rel="modulepreload" href="https:[^"]+"[^>]*>/g, "");
  html = html.replace(remote, () => bundle);
  if (/(src|href)="https?:\/\/[^"]*\.js"|from "https?:/.test(html)) {
    throw new Error("the rendered page still loads a script from the network");
  }
  mkdirSync(dirname(output), { recursive: true });
  writeFileSync(output, html);
  console.log(`API reference: ${output}`);
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
