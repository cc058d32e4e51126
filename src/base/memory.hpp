// Process-wide memory settings for programs that turn documents into PDFs.
#pragma once

namespace qp {

// Every document allocates and frees a handful of large blocks: the request
// body, its sanitized copy, the page built around it, the DevTools message
// carrying it and the PDF coming back, each a few hundred KB to a few MB.
// With the allocator's defaults, blocks over 128 KB are mapped from the kernel
// one by one and free memory at the heap's top is handed back soon after, so
// every document faults its buffers in again page by page, which costs more
// than the work done on them. Call once at start-up, before other threads
// exist: blocks up to 4 MiB then come from the heap, and up to 8 MiB of free
// memory stays at the heap's top for the next document.
void KeepDocumentBuffersWarm();

}  // namespace qp
