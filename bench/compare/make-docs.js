// Writes the documents of the side-by-side benchmark into bench/compare/docs/:
// for each NAME a request for the service (NAME.json) and the same document
// for the peer (NAME.peer.json).
//
//   node bench/compare/make-docs.js QUIREPRINT_BINARY
//
// invoice  a styled 60-row table with an icon, two pages, background printed
// report   twenty pages of headings, paragraphs and lists, page numbers in
//          the footer band
// codes    ten inline qr-code and bar-code elements
// table    2000 rows for /api/v1/pdf/table/data (the peer builds the table)
//
// The peer receives the very document the service prints: the service's own
// command-line generator assembles it (-outhtml), so sanitizing, templates,
// the icon font and the codes drawn as SVG images are identical on both
// sides. The page numbers band is the one the service draws.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const quireprint = process.argv[2] && path.resolve(process.argv[2]);
if (!quireprint) {
  process.stderr.write('usage: node make-docs.js QUIREPRINT_BINARY\n');
  process.exit(2);
}
const outDir = path.join(__dirname, 'docs');
fs.mkdirSync(outDir, { recursive: true });

// Print settings of the service when the request names none: A4 and its
// default margins in inches.
const PAPER = { width: '8.27in', height: '11.69in', scale: 1 };
const MARGIN = { top: '0.8in', bottom: '0.8in', left: '0.6in', right: '0.6in' };
const EMPTY_BAND = '<span></span>';
const PAGE_NUMBERS_BAND =
  '\n\t\t<html><body style="margin: 0; padding: 0; -webkit-print-color-adjust: exact;">\n\t\t' +
  '<div style="font-size: 10px; width: 100%; display: flex; align-items: center; ' +
  'justify-content: space-between; padding: 0 20px; font-family: Helvetica, Arial, sans-serif; ' +
  'color: #777; border-top: 1px solid #ddd; height: 30px;">\n\t\t\t<div style="display: flex;">' +
  '\n\t\t\t\t\n\t\t\t\t\n\t\t\t\t\n\t\t\t</div>\n\t\t\t' +
  '<span style="margin-left: auto;">Page <span class="pageNumber"></span> of <span class="totalPages"></span></span>' +
  '\n\t\t</div>\n\t\t</body></html>';

const WORDS = (
  'quarterly revenue grew across every region while operating costs stayed within the planned range ' +
  'the logistics team shortened delivery times and the customer survey shows higher satisfaction ' +
  'inventory turnover improved after the new forecasting model replaced manual ordering in spring'
).split(' ');

function sentence(seed, n) {
  const w = [];
  for (let i = 0; i < n; i++) w.push(WORDS[(seed * 7 + i * 3) % WORDS.length]);
  const s = w.join(' ');
  return s.charAt(0).toUpperCase() + s.slice(1) + '.';
}

function invoiceHTML() {
  const rows = [];
  for (let i = 1; i <= 60; i++) {
    rows.push(
      `<tr><td>${i}</td><td><strong>Article ${1000 + i}</strong> <em>service period ${i % 12 + 1}/2025</em>` +
        ` <span style="color:#0a58ca">&amp; support</span></td><td class="text-end">${i % 7 + 1}</td>` +
        `<td class="text-end">${(i * 13.5).toFixed(2)} EUR</td>` +
        `<td class="text-end fw-bold">${((i % 7 + 1) * i * 13.5).toFixed(2)} EUR</td></tr>`,
    );
  }
  return (
    '<h1 class="mb-3"><i class="bi bi-receipt"></i> Invoice 2025-0042</h1>' +
    '<p>Bill to: <strong>Example Trading Ltd</strong>, 12 Harbour Road, Porttown<br>' +
    '<span class="text-muted">Customer number C-88231, order of 14 March 2025</span></p>' +
    '<table class="table table-striped"><thead><tr><th>#</th><th>Item</th><th class="text-end">Qty</th>' +
    '<th class="text-end">Unit price</th><th class="text-end">Amount</th></tr></thead><tbody>' +
    rows.join('') +
    '</tbody></table><p class="text-muted"><i class="bi bi-info-circle"></i> Payable within 30 days ' +
    'to IBAN XX00 1234 5678 9012 3456 78.</p>'
  );
}

function reportHTML() {
  const parts = ['<h1>Annual operations report</h1>'];
  for (let s = 1; s <= 40; s++) {
    parts.push(`<h2>${s}. Section ${s}</h2>`);
    for (let p = 0; p < 3; p++) parts.push(`<p>${sentence(s + p, 40)} ${sentence(s * 3 + p, 30)}</p>`);
    parts.push(`<ul><li>${sentence(s, 8)}</li><li>${sentence(s + 1, 10)}</li><li>${sentence(s + 2, 6)}</li></ul>`);
  }
  return parts.join('');
}

function codesHTML() {
  const codes = [
    '<qr-code width="3cm">https://example.com/track/QP-2025-000123</qr-code>',
    '<qr-code width="2.5cm" foreground="#1a237e">WIFI:T:WPA;S:Warehouse;P:secret-42;;</qr-code>',
    '<qr-code width="3cm" show-text="true">INV-2025-0042</qr-code>',
    '<qr-code width="2cm">BEGIN:VCARD VERSION:3.0 N:Doe;Jane END:VCARD</qr-code>',
    '<bar-code type="code128">QP-2025-000123</bar-code>',
    '<bar-code type="ean13">400638133393</bar-code>',
    '<bar-code type="ean8">9638507</bar-code>',
    '<bar-code type="code39" width="7cm">PALLET-0042</bar-code>',
    '<bar-code type="itf">12345678901231</bar-code>',
    '<bar-code type="datamatrix" width="2.5cm" height="2.5cm">LOT 2025/03/14 A-17</bar-code>',
  ];
  return (
    '<h1>Shipping labels</h1>' +
    codes.map((c, i) => `<div class="mb-3"><p>Label ${i + 1}: ${sentence(i, 12)}</p>${c}</div>`).join('')
  );
}

function tableRequest() {
  const rows = [];
  for (let i = 1; i <= 2000; i++) {
    const day = String((i % 28) + 1).padStart(2, '0');
    const month = String((i % 12) + 1).padStart(2, '0');
    rows.push({
      id: `A-${String(i).padStart(5, '0')}`,
      item: `Article ${i} ${WORDS[i % WORDS.length]}`,
      date: `2025-${month}-${day}`,
      qty: (i % 17) + 1,
      amount: Math.round(i * 137.25) / 100,
      rate: (i % 20) / 100,
    });
  }
  return {
    columns: [
      { key: 'id', label: 'ID' },
      { key: 'item', label: 'Item' },
      { key: 'date', label: 'Date', format: 'date' },
      { key: 'qty', label: 'Qty', align: 'right', format: 'number' },
      { key: 'amount', label: 'Amount', align: 'right', format: 'currency' },
      { key: 'rate', label: 'Discount', align: 'right', format: 'percentage' },
    ],
    rows,
    table_style: { striped: true, bordered: true },
    locale: 'en-US',
  };
}

// The document the service would print for `request`, and its page count.
function assemble(name, request) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qp-docs-'));
  try {
    const json = path.join(work, 'request.json');
    const html = path.join(work, 'document.html');
    const pdf = path.join(work, 'document.pdf');
    fs.writeFileSync(json, JSON.stringify(request));
    execFileSync(quireprint, ['-json', json, '-outhtml', html, '-out', pdf], {
      cwd: work,
      env: { ...process.env, TMPDIR: work, NO_COLOR: '1' },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let pages = '?';
    try {
      const info = execFileSync('pdfinfo', [pdf]).toString();
      pages = (info.match(/^Pages:\s+(\d+)/m) || [])[1] || '?';
    } catch (e) {
      // pdfinfo is optional here: the page count is only shown.
    }
    return { html: fs.readFileSync(html, 'utf8'), pages };
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function writeDoc(name, request, peer, pages) {
  fs.writeFileSync(path.join(outDir, `${name}.json`), JSON.stringify(request));
  fs.writeFileSync(path.join(outDir, `${name}.peer.json`), JSON.stringify(peer));
  const kb = (f) => (fs.statSync(path.join(outDir, f)).size / 1024).toFixed(0);
  process.stdout.write(`${name}: ${pages} pages, request ${kb(`${name}.json`)} KiB, peer ${kb(`${name}.peer.json`)} KiB\n`);
}

function htmlDoc(name, request) {
  const { html, pages } = assemble(name, request);
  const bands = request.footer !== undefined;
  const pdf = {
    ...PAPER,
    margin: MARGIN,
    printBackground: Boolean(request.options && request.options.print_background),
    displayHeaderFooter: bands,
  };
  if (bands) {
    pdf.headerTemplate = EMPTY_BAND;
    pdf.footerTemplate = PAGE_NUMBERS_BAND;
  }
  writeDoc(name, request, { html, pdf }, pages);
}

htmlDoc('invoice', { html: invoiceHTML(), options: { print_background: true } });
htmlDoc('report', { html: reportHTML(), footer: { show_page_numbers: true } });
htmlDoc('codes', { html: codesHTML() });
const table = tableRequest();
writeDoc('table', table, { ...table, pdf: { ...PAPER, margin: MARGIN, printBackground: true } }, assemble('table', table).pages);
