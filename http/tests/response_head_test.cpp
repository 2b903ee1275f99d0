// A response's header fields are its final head's as libcurl parsed it,
// taken as that head ends: no interim (1xx) head's field, a folded
// (obs-fold) line continues its field, a trailer line does not, a head with bare-LF line ends is read,
// and values have no blanks around them. Redirects act on those fields. A
// head cut off before its end, an answer that ends after an interim head, a
// status line that is not one, a field name that is not a token, a
// Content-Length that is not one length and more field lines than a client
// reads fail the request.
#include "http/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "local_http_server.h"
#include "loopback_tls.h"
#include "raw_reply_server.h"

namespace {

using namespace tavlo::http;
using tavlo::testing::LoopbackAcceptor;
using tavlo::testing::LoopbackTls;
using tavlo::testing::RawReplyServer;
using tavlo::testing::ServedRequest;
using tavlo::testing::ServerStream;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A head whose first field line is folded, and what libcurl says of it.
const std::string kFoldedFirst = "HTTP/1.1 302 Found\r\n Location: /next\r\nContent-Length: 0\r\n\r\n";
const std::string kFoldedFirstRefused =
    "error sending request: a line of the response's head is no header field: it has no colon, or it starts with a "
    "blank and no field comes before it";
// The status line libcurl writes itself for an HTTP/2 answer, sent as the
// server's own.
const std::string kH2StatusLine = "HTTP/2 200 \r\nContent-Length: 0\r\n\r\n";
const std::string kH2StatusLineRefused =
    "error sending request: the response's status line is not an HTTP/1.x status line: \"HTTP/2 200 \"";

// "a\n1\n2\n3\n", gzip-compressed.
const std::string kGzipped(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\xe4\x32\xe4\x32\xe2\x32\xe6\x02\x00\x79\xd5\x8e\x1b\x08\x00\x00\x00", 28);

// `error` ("<kind>: <detail>") as a failure of a request to `url` shows it.
std::string for_url(const std::string& error, const std::string& url) {
  const std::size_t colon = error.find(':');
  return error.substr(0, colon) + " for url (" + url + ")" + error.substr(colon);
}

TEST(ResponseHead, FieldsAreTheFinalHeadsAsLibcurlReadsThem) {
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
  // `n` field lines "X-N: 1".
  auto lines = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-N: 1\r\n";
    return out;
  };
  Fields hundred(99, {"X-N", "1"});
  hundred.emplace_back("Content-Length", "2");
  const std::string cut = "error sending request: the response ended inside its head: the connection closed before the line "
                          "that ends it";
  const std::string too_many =
      "error sending request: the response has more than 100 header field lines (those of interim heads and trailers "
      "included)";
  // An answer of the body "a\n1\n2\n3\n" (8 bytes) after these field lines.
  auto counted = [](const std::string& length_lines) {
    return "HTTP/1.1 200 OK\r\n" + length_lines + "\r\na\n1\n2\n3\n";
  };
  const std::string not_one_length = "error sending request: the response's Content-Length is not one decimal number: ";
  Fields last_fifty(49, {"X-N", "1"});
  last_fifty.emplace_back("Content-Length", "2");
  struct Case {
    const char* name;
    std::string start;  // the reply to /start
    std::vector<std::string> asked;  // the targets requested, in order
    std::string error;  // after "<kind> for url (<base>/start): "; empty when the request succeeds
    int status = 0;
    Fields headers = {};
    std::string body = {};
    bool stalls = false;  // the connection stays open after the reply; the request's timeout is 300 ms
    const char* method = "GET";
    int error_status = 0;  // the status of the head that the failure carries; 0: none arrived
  } cases[] = {
      {.name = "a 103 with a Location, then a 302 cut off before its blank line",
       .start = "HTTP/1.1 103 Early Hints\r\nLocation: /evil\r\n\r\nHTTP/1.1 302 Found\r\nX-Cut: 1\r\n",
       .asked = {"/start"},
       .error = cut},
      {.name = "a 307 cut off before its blank line",
       .start = "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\n",
       .asked = {"/start"},
       .error = cut},
      // The status is not read from a head that did not end.
      {.name = "a head that stalls after its status line and one field",
       .start = "HTTP/1.1 200 OK\r\nX-A: 1\r\n",
       .asked = {"/start"},
       .error = "error sending request: the request's total timeout of 300 milliseconds ran out",
       .stalls = true},
      {.name = "a 101 that the request did not ask for, then the connection closes",
       .start = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n",
       .asked = {"/start"},
       .error = "error sending request: the response ended after an interim (1xx) head, before its final head"},
      // libcurl 7.88 reads what follows an unasked-for 101 as its body.
      {.name = "a 101 that the request did not ask for, a few bytes, then the connection closes",
       .start = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nabc",
       .asked = {"/start"},
       .error = "error sending request: the response ended after an interim (1xx) head, before its final head"},
      {.name = "a 100, then the connection closes",
       .start = "HTTP/1.1 100 Continue\r\n\r\n",
       .asked = {"/start"},
       .error = "error sending request: the response ended after an interim (1xx) head, before its final head"},
      {"a 100 before the final head",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 1\r\n\r\nok",
       {"/start"},
       "",
       200,
       {{"X-Final", "1"}},
       "ok"},
      {"a 103 before the final head",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 1\r\n\r\nok",
       {"/start"},
       "",
       200,
       {{"X-Final", "1"}},
       "ok"},
      {"a 199 before the final head",
       "HTTP/1.1 199 Misc\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 1\r\n\r\nok",
       {"/start"},
       "",
       200,
       {{"X-Final", "1"}},
       "ok"},
      // libcurl files it as a field named "HTTP/1.1 307 Y".
      {.name = "a field line like a status line",
       .start = "HTTP/1.1 302 Found\r\nLocation: /next\r\nHTTP/1.1 307 Y: z\r\nLocation: /next\r\nContent-Length: "
                "0\r\n\r\n",
       .asked = {"/start"},
       .error = "error sending request: the response has a header field whose name is not a token: \"HTTP/1.1 307 "
                "Y\""},
      {"a folded line that looks like a Location",
       "HTTP/1.1 302 Found\r\nX-Note: a\r\n\tLocation: /evil\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n",
       {"/start", "/next"},
       "",
       200,
       {{"Content-Length", "4"}},
       "next"},
      {"a Content-Type folded before its charset",
       "HTTP/1.1 200 OK\r\nContent-Type: text/csv;\r\n charset=latin1\r\nX-Note: a\r\n\tb\r\nContent-Length: 2\r\n\r\nab",
       {"/start"},
       "",
       200,
       {{"Content-Type", "text/csv; charset=latin1"}, {"X-Note", "a\tb"}, {"Content-Length", "2"}},
       "ab"},
      {"a trailer line that starts with a tab after a Location",
       "HTTP/1.1 307 Temporary Redirect\r\nTransfer-Encoding: chunked\r\nLocation: /next\r\n\r\n0\r\n\t/../evil\r\n\r\n",
       {"/start", "/next"},
       "",
       200,
       {{"Content-Length", "4"}},
       "next"},
      {.name = "a trailer line without a colon",
       .start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T 1\r\n\r\n",
       .asked = {"/start"},
       .error = "error sending request: a line of the response's trailer is no header field: it has no colon, or it "
                "starts with a blank and no field comes before it"},
      {"an empty value continued by a folded line",
       "HTTP/1.1 200 OK\r\nX-A:\r\n 0\r\nX-B:\n\tb\nContent-Length: 2\r\n\r\nab",
       {"/start"},
       "",
       200,
       {{"X-A", "0"}, {"X-B", "b"}, {"Content-Length", "2"}},
       "ab"},
      {.name = "a field without a name",
       .start = "HTTP/1.1 200 OK\r\nX-Note: a\r\n: 3\r\nContent-Length: 2\r\n\r\nab",
       .asked = {"/start"},
       .error = "error sending request: the response has a header field without a name"},
      // libcurl files it under "Transfer-Encoding ", and would read the
      // chunks to the connection's end as the body.
      {.name = "a blank between a field's name and its colon",
       .start = "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n8\r\na\n1\n2\n3\n\r\n0\r\n\r\n",
       .asked = {"/start"},
       .error = "error sending request: the response has a header field whose name is not a token: "
                "\"Transfer-Encoding \""},
      // libcurl reads the number at the start of the last Content-Length,
      // which would cut the table short.
      {.name = "a Content-Length list of two lengths",
       .start = counted("Content-Length: 4, 8\r\n"),
       .asked = {"/start"},
       .error = not_one_length + "\"4, 8\""},
      {.name = "a Content-Length of two numbers",
       .start = counted("Content-Length: 4 8\r\n"),
       .asked = {"/start"},
       .error = not_one_length + "\"4 8\""},
      {.name = "two Content-Length fields that differ",
       .start = counted("Content-Length: 8\r\nContent-Length: 4\r\n"),
       .asked = {"/start"},
       .error = not_one_length + "\"8, 4\""},
      {.name = "a Content-Length with a sign",
       .start = counted("Content-Length: +4\r\n"),
       .asked = {"/start"},
       .error = not_one_length + "\"+4\""},
      {.name = "a Content-Length list of 0 and 8",
       .start = counted("Content-Length: 0, 8\r\n"),
       .asked = {"/start"},
       .error = not_one_length + "\"0, 8\""},
      {.name = "a Content-Length list of 8 and 80",
       .start = counted("Content-Length: 8, 80\r\n"),
       .asked = {"/start"},
       .error = not_one_length + "\"8, 80\""},
      {.name = "a Content-Length list too long to quote whole",
       .start = counted("Content-Length: 4, " + std::string(300, '8') + "\r\n"),
       .asked = {"/start"},
       .error = not_one_length + "\"4, " + std::string(197, '8') + "\""},
      // libcurl 7.88 takes such a length as unknown and reads the body to
      // the connection's end.
      {.name = "a Content-Length past 2^63-1",
       .start = counted("Content-Length: 100000000000000000000\r\n"),
       .asked = {"/start"},
       .error = "error sending request: the response's Content-Length is larger than 2^63-1: "
                "\"100000000000000000000\""},
      {.name = "a Content-Length of 2^63",
       .start = counted("Content-Length: 9223372036854775808\r\n"),
       .asked = {"/start"},
       .error = "error sending request: the response's Content-Length is larger than 2^63-1: "
                "\"9223372036854775808\""},
      // 2^63-1 itself is a length: the body is cut short.
      {.name = "a Content-Length of 2^63-1",
       .start = counted("Content-Length: 9223372036854775807\r\n"),
       .asked = {"/start"},
       .error = "request or response body error: transfer closed with 9223372036854775799 bytes remaining to read",
       .error_status = 200},
      {"a Content-Length", counted("Content-Length: 8\r\n"), {"/start"}, "", 200, {{"Content-Length", "8"}},
       "a\n1\n2\n3\n"},
      {"a Content-Length list of one length repeated", counted("Content-Length: 8, 8\r\n"), {"/start"}, "", 200,
       {{"Content-Length", "8, 8"}}, "a\n1\n2\n3\n"},
      {"a Content-Length list of one length with and without a leading zero", counted("Content-Length: 08, 8\r\n"),
       {"/start"}, "", 200, {{"Content-Length", "08, 8"}}, "a\n1\n2\n3\n"},
      {"a Content-Length of 23 digits, most of them leading zeros", counted("Content-Length: 00000000000000000000008\r\n"),
       {"/start"}, "", 200, {{"Content-Length", "00000000000000000000008"}}, "a\n1\n2\n3\n"},
      // Empty list members are ignored.
      {"a Content-Length list that ends in a comma", counted("Content-Length: 8,\r\n"), {"/start"}, "", 200,
       {{"Content-Length", "8,"}}, "a\n1\n2\n3\n"},
      {"a Content-Length list with an empty member", counted("Content-Length: 8, , 8\r\n"), {"/start"}, "", 200,
       {{"Content-Length", "8, , 8"}}, "a\n1\n2\n3\n"},
      // Where no Content-Length frames the body, none is judged.
      {"a Content-Length list of two lengths beside chunked coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4, 8\r\n\r\n8\r\na\n1\n2\n3\n\r\n0\r\n\r\n",
       {"/start"}, "", 200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "4, 8"}}, "a\n1\n2\n3\n"},
      {"a Content-Length list of two lengths in a 204", "HTTP/1.1 204 No Content\r\nContent-Length: 4, 8\r\n\r\n",
       {"/start"}, "", 204, {{"Content-Length", "4, 8"}}, ""},
      {"a Content-Length list of two lengths in a 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 4, 8\r\n\r\n",
       {"/start"}, "", 304, {{"Content-Length", "4, 8"}}, ""},
      {.name = "a Content-Length list of two lengths in an answer to HEAD",
       .start = "HTTP/1.1 200 OK\r\nContent-Length: 4, 8\r\n\r\n",
       .asked = {"/start"},
       .error = "",
       .status = 200,
       .headers = {{"Content-Length", "4, 8"}},
       .method = "HEAD"},
      // ... but every field name still is.
      {.name = "a field name that is not a token after a Content-Length in a 204",
       .start = "HTTP/1.1 204 No Content\r\nContent-Length: 4, 8\r\nX Y: z\r\n\r\n",
       .asked = {"/start"},
       .error = "error sending request: the response has a header field whose name is not a token: \"X Y\""},
      {.name = "a field name too long to quote whole",
       .start = counted(std::string(250, 'A') + " B: 1\r\nContent-Length: 8\r\n"),
       .asked = {"/start"},
       .error = "error sending request: the response has a header field whose name is not a token: \"" +
                std::string(200, 'A') + "\""},
      // libcurl cuts a value at a CR that no LF follows: the length would
      // be read as 4, the charset lost.
      {.name = "a bare CR inside a Content-Length",
       .start = counted("Content-Length: 4\r8\r\n"),
       .asked = {"/start"},
       .error = "error sending request: the response has a header line with a CR that no LF follows: "
                "\"Content-Length\" (its text before the colon)"},
      {.name = "a bare CR before a Content-Type's charset",
       .start = "HTTP/1.1 200 OK\r\nContent-Type: text/csv;\rcharset=utf-16le\r\nContent-Length: 2\r\n\r\na\0",
       .asked = {"/start"},
       .error = "error sending request: the response has a header line with a CR that no LF follows: "
                "\"Content-Type\" (its text before the colon)"},
      // CRs right before a field line's end are blanks at its end.
      {"CRs right before a Content-Length line's end", counted("Content-Length: 8\r\r\n"), {"/start"}, "", 200,
       {{"Content-Length", "8"}}, "a\n1\n2\n3\n"},
      {"CRs right before the last field line's end",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Note: a\r\r\r\n\r\nab", {"/start"}, "", 200,
       {{"Content-Length", "2"}, {"X-Note", "a"}}, "ab"},
      {.name = "a bare CR inside a value that ends in a CR",
       .start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Note: a\rb\r\r\n\r\nab",
       .asked = {"/start"},
       .error = "error sending request: the response has a header line with a CR that no LF follows: "
                "\"X-Note\" (its text before the colon)"},
      // libcurl takes a line that starts with a CR as the head's end.
      {.name = "a bare CR that starts the line that ends the head",
       .start = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\rX\r\na\n1\n2\n3\n",
       .asked = {"/start"},
       .error = "error sending request: the response has a header line with a CR that no LF follows: "
                "\"\\rX\" (its text before the colon)"},
      // Nor are CRs before that line's end read as blanks, as they are on a
      // field line: libcurl ends the head at the CR, and a CR read as a blank
      // there would make the line a folded one.
      {.name = "CRs before the end of the line that ends the head",
       .start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\r\nab",
       .asked = {"/start"},
       .error = "error sending request: the response has a header line with a CR that no LF follows: "
                "\"\\r\" (its text before the colon)"},
      // libcurl removes one layer of chunks and hands the inner one on.
      {.name = "a body chunked twice",
       .start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n14\r\n8\r\na\n1\n2\n3\n\r\n0\r\n\r\n"
                "\r\n0\r\n\r\n",
       .asked = {"/start"},
       .error = "error sending request: the response's Transfer-Encoding applies chunked more than once: "
                "\"chunked, chunked\""},
      {.name = "a body chunked twice, named in two fields",
       .start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: Chunked\r\n\r\n14\r\n8\r\na\n1\n2\n3\n"
                "\r\n0\r\n\r\n\r\n0\r\n\r\n",
       .asked = {"/start"},
       .error = "error sending request: the response's Transfer-Encoding applies chunked more than once: "
                "\"chunked, Chunked\""},
      // A transfer coding without chunked: the body is read to the
      // connection's end, and libcurl decodes it.
      {"a body gzip-coded for transfer, read to the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + kGzipped, {"/start"}, "", 200,
       {{"Transfer-Encoding", "gzip"}}, "a\n1\n2\n3\n"},
      // libcurl 7.88 would append it to the last field of the handle's
      // previous answer, which it has freed: the client's handle has served
      // the rows before this one.
      {.name = "a folded line before any field",
       .start = kFoldedFirst,
       .asked = {"/start"},
       .error = kFoldedFirstRefused},
      {"empty and blank values",
       "HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Blank: \t \r\nX-Padded:  a b\t\r\nContent-Length: 2\r\n\r\nab",
       {"/start"},
       "",
       200,
       {{"X-Empty", ""}, {"X-Blank", ""}, {"X-Padded", "a b"}, {"Content-Length", "2"}},
       "ab"},
      {.name = "a lower-case status line of an error",
       .start = "http/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops",
       .asked = {"/start"},
       .error = "error sending request: the response's status line is not an HTTP/1.x status line: \"http/1.1 500 "
                "Internal Server Error\""},
      {.name = "a lower-case status line of a redirect",
       .start = "http/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n",
       .asked = {"/start"},
       .error = "error sending request: the response's status line is not an HTTP/1.x status line: \"http/1.1 302 "
                "Found\""},
      {.name = "a status line with two spaces before its code",
       .start = "HTTP/1.1  200 OK\r\nContent-Length: 0\r\n\r\n",
       .asked = {"/start"},
       .error = "error sending request: the response's status line is not an HTTP/1.x status line: \"HTTP/1.1  200 "
                "OK\""},
      {.name = "a status line with a reason phrase right after its code",
       .start = "HTTP/1.1 200OK\r\nContent-Length: 0\r\n\r\n",
       .asked = {"/start"},
       .error = "error sending request: the response's status line is not an HTTP/1.x status line: \"HTTP/1.1 200OK\""},
      {.name = "a status line of HTTP/2 over HTTP/1.1",
       .start = kH2StatusLine,
       .asked = {"/start"},
       .error = kH2StatusLineRefused},
      {.name = "an interim head's lower-case status line",
       .start = "http/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       .asked = {"/start"},
       .error = "error sending request: the response's status line is not an HTTP/1.x status line: \"http/1.1 103 "
                "Early Hints\""},
      {"a status line without a reason phrase",
       "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nab",
       {"/start"},
       "",
       200,
       {{"Content-Length", "2"}},
       "ab"},
      {"a redirect whose lines end in a bare LF",
       "HTTP/1.1 302 Found\nLocation: /next\nContent-Length: 0\n\n",
       {"/start", "/next"},
       "",
       200,
       {{"Content-Length", "4"}},
       "next"},
      {"an answer whose lines end in a bare LF",
       "HTTP/1.1 200 OK\nContent-Type: text/csv; charset=latin1\nContent-Length: 2\n\nab",
       {"/start"},
       "",
       200,
       {{"Content-Type", "text/csv; charset=latin1"}, {"Content-Length", "2"}},
       "ab"},
      {"100 field lines", "HTTP/1.1 200 OK\r\n" + lines(99) + "Content-Length: 2\r\n\r\nab", {"/start"}, "", 200,
       hundred, "ab"},
      // The lines that end the heads are no field lines.
      {"100 field lines, 50 of them an interim head's",
       "HTTP/1.1 103 Early Hints\r\n" + lines(50) + "\r\nHTTP/1.1 200 OK\r\n" + lines(49) +
           "Content-Length: 2\r\n\r\nab",
       {"/start"},
       "",
       200,
       last_fifty,
       "ab"},
      {.name = "101 field lines",
       .start = "HTTP/1.1 200 OK\r\n" + lines(100) + "Content-Length: 2\r\n\r\nab",
       .asked = {"/start"},
       .error = too_many},
      {.name = "101 field lines, 60 of them an interim head's",
       .start = "HTTP/1.1 103 Early Hints\r\n" + lines(60) + "\r\nHTTP/1.1 200 OK\r\n" + lines(40) +
                "Content-Length: 2\r\n\r\nab",
       .asked = {"/start"},
       .error = too_many},
      {.name = "101 field lines, 2 of them the trailer's",
       .start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + lines(98) +
                "\r\n2\r\nab\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n",
       .asked = {"/start"},
       .error = too_many},
      {.name = "fifty thousand field lines",
       .start = "HTTP/1.1 200 OK\r\n" + lines(50000) + "Content-Length: 2\r\n\r\nab",
       .asked = {"/start"},
       .error = too_many},
  };
  // One client for every row, as a program keeps one: its pooled handle has
  // served the rows before.
  auto client = make_curl_client({}).client;
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavlo::testing::RawReplyServer server(
        [&](const std::string& target) {
          if (target == "/start") return c.start;
          if (target == "/next") return next;
          return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong");
        },
        c.stalls ? RawReplyServer::AfterReply::HoldOpen : RawReplyServer::AfterReply::Close);
    Request request;
    request.method = c.method;
    request.url = server.base_url() + "/start";
    if (c.stalls) request.timeout = std::chrono::milliseconds(300);
    SendResult r = client->send(request);
    EXPECT_EQ(server.targets(), c.asked);
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error.status, c.error_status);
      EXPECT_EQ(r.error.headers.empty(), c.error_status == 0);
      EXPECT_EQ(r.error.to_string(), for_url(c.error, request.url));
      continue;
    }
    EXPECT_TRUE(r.ok()) << r.error.to_string();
    if (!r.ok()) continue;
    EXPECT_EQ(r.response->status, c.status);
    EXPECT_EQ(r.response->url, server.base_url() + c.asked.back());
    EXPECT_EQ(r.response->body, c.body);
    Fields got;
    for (const Header& h : r.response->headers) got.emplace_back(h.name, h.value);
    EXPECT_EQ(got, c.headers);
  }
}

// A handle's second transfer runs on a fresh copy of the handle: on the one
// that ran the first, libcurl 7.88 would append the folded line to that
// answer's last field, which it has freed.
TEST(ResponseHead, AFoldedFirstLineOnAHandlesSecondTransfer) {
  auto client = make_curl_client({}).client;
  ASSERT_TRUE(client);
  RawReplyServer first("HTTP/1.1 200 OK\r\nX-Last: a value long enough to be stored apart\r\nContent-Length: 0\r\n\r\n");
  Request request;
  request.url = first.base_url() + "/first";
  ASSERT_TRUE(client->send(request).ok());
  RawReplyServer second(kFoldedFirst);
  request.url = second.base_url() + "/start";
  EXPECT_EQ(client->send(request).error.to_string(), for_url(kFoldedFirstRefused, request.url));
}

// libcurl's own status line of an HTTP/2 answer is one only where ALPN chose
// h2: over TLS that chose http/1.1 it is the server's, and no HTTP/1.x one.
TEST(ResponseHead, AnHttp2StatusLineOverTlsThatChoseHttp11) {
  LoopbackTls tls(/*h2=*/false);
  LoopbackAcceptor server([&](int conn, int) {
    ServerStream stream(conn, &tls);
    std::string buf;
    ServedRequest served;
    if (stream.ready() && tavlo::testing::read_request_with([&](std::string& b) { return stream.read_more(b); }, buf, served))
      stream.write_all(kH2StatusLine);
  });
  ClientOptions options;
  options.tls_no_verify = true;  // the server's certificate is made for the run
  auto client = make_curl_client(options).client;
  ASSERT_TRUE(client);
  Request request;
  request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/start";
  EXPECT_EQ(client->send(request).error.to_string(), for_url(kH2StatusLineRefused, request.url));
}

}  // namespace
