// The do-it-yourself peer of the side-by-side benchmark: a small Node.js
// HTTP server that keeps N warm Chromium browsers through puppeteer-core and
// prints each posted document in a fresh page, the way such a service is
// usually written by hand.
//
//   PEER_PORT=9814 PEER_BROWSERS=2 node bench/compare/peer.js
//
// POST /pdf    {"html": "...", "pdf": {page.pdf() options}}
// POST /table  {"columns": [...], "rows": [...], "table_style": {...},
//               "locale": "en-US", "pdf": {...}}: builds the HTML table here
// GET  /health {"available": idle browsers, "size": N, "printed": PDFs made}
//
// Per document: browser from a free list (requests queue when none is free),
// newPage, setContent(html, waitUntil load), pdf(), page.close(). Listens on
// 127.0.0.1 only.
'use strict';

const http = require('http');
const puppeteer = require('puppeteer-core');

const PORT = Number(process.env.PEER_PORT || 9814);
const SIZE = Number(process.env.PEER_BROWSERS || 2);
const EXECUTABLE = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const MAX_BODY = 64 << 20;
const TIMEOUT_MS = 30000;

// The switches a hand-written service of this kind passes for a server
// without a display; the network is closed as in the service under test.
const ARGS = [
  '--no-sandbox',
  '--disable-setuid-sandbox',
  '--disable-gpu',
  '--disable-dev-shm-usage',
  '--no-first-run',
  '--no-default-browser-check',
  '--proxy-server=http://127.0.0.1:1',
  '--proxy-bypass-list=<-loopback>',
];

const idle = [];
const waiting = [];
let printed = 0;

function acquire() {
  if (idle.length > 0) return Promise.resolve(idle.pop());
  return new Promise((resolve) => waiting.push(resolve));
}

function release(browser) {
  const next = waiting.shift();
  if (next) next(browser);
  else idle.push(browser);
}

async function printPDF(html, options) {
  const browser = await acquire();
  let page;
  try {
    page = await browser.newPage();
    await page.setContent(html, { waitUntil: 'load', timeout: TIMEOUT_MS });
    const pdf = await page.pdf({ timeout: TIMEOUT_MS, ...options });
    printed++;
    return pdf;
  } finally {
    if (page) await page.close().catch(() => {});
    release(browser);
  }
}

// The table styles a hand-written service would ship: the same look as the
// service's table document.
const TABLE_CSS = `
@page { margin: 2cm 1cm 1.8cm 1cm; }
body { font-family: Helvetica, Arial, sans-serif; margin: 0; padding: 0; }
table { width: 100%; border-collapse: collapse; font-size: 11px; }
thead { display: table-header-group; }
tbody tr { page-break-inside: avoid; }
th, td { padding: 8px; text-align: left; border: 1px solid #dee2e6; }
th { background-color: #343a40; color: white; font-weight: 600; }
.striped tbody tr:nth-of-type(odd) { background-color: rgba(0, 0, 0, 0.05); }
.l { text-align: left; } .c { text-align: center; } .r { text-align: right; }
`;

function escapeHTML(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&#34;', "'": '&#39;' })[c]);
}

function formatter(format, locale) {
  switch (format) {
    case 'number': {
      const f = new Intl.NumberFormat(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
      return (v) => f.format(Number(v));
    }
    case 'currency': {
      const f = new Intl.NumberFormat(locale, { style: 'currency', currency: 'EUR' });
      return (v) => f.format(Number(v));
    }
    case 'percentage': {
      const f = new Intl.NumberFormat(locale, { style: 'percent', minimumFractionDigits: 2 });
      return (v) => f.format(Number(v));
    }
    case 'date': {
      const f = new Intl.DateTimeFormat(locale, { timeZone: 'UTC' });
      return (v) => f.format(new Date(v));
    }
    default:
      return (v) => escapeHTML(v);
  }
}

function tableHTML(req) {
  const locale = req.locale || 'en-US';
  const cols = req.columns.map((c) => ({
    key: c.key,
    label: escapeHTML(c.label || ''),
    cls: c.align === 'right' ? 'r' : c.align === 'center' ? 'c' : 'l',
    fmt: formatter(c.format, locale),
  }));
  const style = req.table_style || {};
  const parts = [
    `<!DOCTYPE html><html lang="${escapeHTML(locale)}"><head><meta charset="UTF-8"><style>${TABLE_CSS}</style></head><body>`,
    `<table class="${style.striped ? 'striped' : ''}"><thead><tr>`,
  ];
  for (const c of cols) parts.push(`<th class="${c.cls}">${c.label}</th>`);
  parts.push('</tr></thead><tbody>');
  for (const row of req.rows) {
    parts.push('<tr>');
    for (const c of cols) {
      const v = row[c.key];
      parts.push(`<td class="${c.cls}">${v === null || v === undefined || v === '' ? '' : c.fmt(v)}</td>`);
    }
    parts.push('</tr>');
  }
  parts.push('</tbody></table></body></html>');
  return parts.join('');
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function answer(res, status, type, body) {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

async function handle(req, res) {
  if (req.method === 'GET' && req.url === '/health') {
    answer(res, 200, 'application/json', JSON.stringify({ available: idle.length, size: SIZE, printed }) + '\n');
    return;
  }
  if (req.method !== 'POST' || (req.url !== '/pdf' && req.url !== '/table')) {
    answer(res, 404, 'text/plain', 'not found\n');
    return;
  }
  let body;
  try {
    body = JSON.parse(await readBody(req));
  } catch (e) {
    answer(res, 400, 'text/plain', `invalid body: ${e.message}\n`);
    return;
  }
  try {
    const html = req.url === '/table' ? tableHTML(body) : body.html;
    if (typeof html !== 'string' || html === '') throw new Error('html is required');
    const pdf = await printPDF(html, body.pdf || {});
    res.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Length': pdf.length });
    res.end(pdf);
  } catch (e) {
    answer(res, 500, 'text/plain', `PDF generation failed: ${e.message}\n`);
  }
}

async function main() {
  const browsers = [];
  for (let i = 0; i < SIZE; i++) {
    browsers.push(
      await puppeteer.launch({
        executablePath: EXECUTABLE,
        headless: true,
        args: ARGS,
      }),
    );
  }
  idle.push(...browsers);
  const server = http.createServer((req, res) => {
    handle(req, res).catch((e) => {
      if (!res.headersSent) answer(res, 500, 'text/plain', `${e.message}\n`);
    });
  });
  server.keepAliveTimeout = 30000;
  server.listen(PORT, '127.0.0.1', () => {
    process.stderr.write(`peer listening on 127.0.0.1:${PORT} with ${SIZE} browsers\n`);
  });
  // The browsers are closed by puppeteer's own SIGTERM handler, which leaves
  // the process itself running while the server listens.
  process.on('SIGTERM', () => {
    server.close();
    setTimeout(() => process.exit(0), 3000).unref();
    Promise.allSettled(browsers.map((b) => b.close())).then(() => process.exit(0));
  });
}

main().catch((e) => {
  process.stderr.write(`peer failed: ${e.stack || e}\n`);
  process.exit(1);
});
