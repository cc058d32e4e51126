// The metrics' contract with whoever scrapes them: which answer counts as
// which outcome, and the text a scrape gets.
#include <gtest/gtest.h>

#include <chrono>

#include "api/metrics.hpp"

namespace qp::api {
namespace {

using namespace std::chrono_literals;

// The cases pin this order. 429 is Rejected even past the deadline, and other 4xx statuses are
// ClientError even past it. A passed deadline then makes any other status a Timeout, 0 included.
// Otherwise 200 is Ok and anything else is ServerError.
TEST(Metrics, OutcomeOfAnAnswer) {
  const struct {
    int status;
    bool deadline_passed;
    DocumentOutcome want;
  } cases[] = {
      {200, false, DocumentOutcome::Ok},
      {429, false, DocumentOutcome::Rejected},
      {429, true, DocumentOutcome::Rejected},
      {500, true, DocumentOutcome::Timeout},      // "PDF generation failed: context deadline exceeded"
      {0, true, DocumentOutcome::Timeout},        // no answer written at all
      {400, true, DocumentOutcome::ClientError},  // the caller's fault comes first
      {413, false, DocumentOutcome::ClientError},
      {500, false, DocumentOutcome::ServerError},
      {503, false, DocumentOutcome::ServerError},
      {0, false, DocumentOutcome::ServerError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LabelOf(ClassifyDocument(c.status, c.deadline_passed)), LabelOf(c.want))
        << c.status << " deadline " << c.deadline_passed;
  }
}

// One table_data document of 2s and one of 300ms give a count of 2. The buckets are cumulative: le
// 0.25 holds none, le 0.5 holds one and le 2.5 holds both. Series with no events, such as
// generate/ok and svg, still appear with 0.
TEST(Metrics, ScrapeWritesEverySeriesWithItsLabels) {
  Metrics m(nullptr);
  m.Document(DocumentEndpoint::TableData, DocumentOutcome::Timeout, 2s);
  m.Document(DocumentEndpoint::TableData, DocumentOutcome::Ok, 300ms);
  m.BrowserWait(20ms);
  m.Barcode("png");
  std::string text;
  {
    // The InFlight guard counts a request only while it lives, so the scrape inside the block sees
    // 1 and the scrape after it sees 0.
    Metrics::InFlight counted(m);
    text = m.Scrape();
  }
  for (const char* line : {
           "quireprint_documents_total{endpoint=\"table_data\",outcome=\"timeout\"} 1\n",
           "quireprint_documents_total{endpoint=\"table_data\",outcome=\"ok\"} 1\n",
           "quireprint_documents_total{endpoint=\"generate\",outcome=\"ok\"} 0\n",
           "quireprint_document_duration_seconds_count{endpoint=\"table_data\"} 2\n",
           "quireprint_document_duration_seconds_bucket{endpoint=\"table_data\",le=\"0.25\"} 0\n",
           "quireprint_document_duration_seconds_bucket{endpoint=\"table_data\",le=\"0.5\"} 1\n",
           "quireprint_document_duration_seconds_bucket{endpoint=\"table_data\",le=\"2.5\"} 2\n",
           "quireprint_browser_wait_seconds_bucket{le=\"0.05\"} 1\n",
           "quireprint_barcodes_total{format=\"png\"} 1\n",
           "quireprint_barcodes_total{format=\"svg\"} 0\n",
           "quireprint_requests_in_flight 1\n",
           "# TYPE process_cpu_seconds_total counter\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  // Without a pool there is nothing to say about browsers.
  EXPECT_EQ(text.find("quireprint_browsers"), std::string::npos);
  EXPECT_NE(m.Scrape().find("quireprint_requests_in_flight 0\n"), std::string::npos);
}

}  // namespace
}  // namespace qp::api
