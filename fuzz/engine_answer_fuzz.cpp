// libFuzzer target for the engine's answer: a 2xx body read in each output
// format (JSON, CSV and table text with the Content-Type's charset, parquet
// bytes), whatever the body and the Content-Type. Text answers come out as
// UTF-8 and byte answers as the body itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "engine_request.h"
#include "http/http.h"
#include "json/reader.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavlo;
    using api_client::EngineResult;
    using api_client::ResponseFormat;
    FuzzedDataProvider in(data, size);
    const ResponseFormat format = in.PickValueInArray(
        {ResponseFormat::Json, ResponseFormat::Csv, ResponseFormat::Table, ResponseFormat::Parquet});
    http::Response response;
    response.status = in.ConsumeIntegralInRange<int>(200, 299);
    if (in.ConsumeBool()) response.headers.push_back({"Content-Type", in.ConsumeRandomLengthString(96)});
    response.body = in.ConsumeRemainingBytesAsString();
    const std::string body = response.body;

    const api_client::EngineOutcome out = api_client::read_answer(std::move(response), format);
    if (out.ok() == !out.error.empty()) std::abort();
    if (!out.ok()) return 0;
    switch (out.result->kind) {
        case EngineResult::Kind::Text:
            if (!utf8::is_valid(out.result->data)) std::abort();
            break;
        case EngineResult::Kind::Bytes:
            if (out.result->data != body) std::abort();
            break;
        case EngineResult::Kind::Json:
            // The answer's text goes to the JSON reader as it came.
            if (out.result->data != body) std::abort();
            (void)json::parse(out.result->data);
            break;
    }
    return 0;
}
