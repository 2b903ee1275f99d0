// The process-wide set-up, in a test executable of its own: nothing in this
// process has parsed a URL before it.
#include <gtest/gtest.h>

#include "http/http.h"
#include "text/url.h"

namespace {

// A process that forks while another thread parses its first international
// domain name must not leave a child with ICU's loading half done: the URL
// parser's UTS #46 processor is opened by the set-up, not by a first parse.
TEST(PrepareProcess, OpensTheUrlParsersProcessor) {
  ASSERT_FALSE(tavlo::url_parser_prepared());
  tavlo::http::prepare_process();
  EXPECT_TRUE(tavlo::url_parser_prepared());
}

}  // namespace
