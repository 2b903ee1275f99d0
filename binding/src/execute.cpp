#include "execute.h"

#include <cxxabi.h>

#include <exception>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <utility>
#include <vector>

#include "api_client.h"  // before the binding's config.h: the engine client's configuration
#include "config.h"
#include "convert.h"
#include "json_to_python.h"
#include "log_bridge.h"
#include "dsl/graph.h"
#include "log/log.h"
#include "node_serialization/graph_reader.h"
#include "runtime.h"
#include "table_builder.h"
#include "text/debug_quote.h"

namespace tavlo::py {

namespace ac = tavlo::api_client;

namespace {

constexpr const char* kTableBuilderTarget = "_tavlo_rs::table_builder";
// What the errors of a failed request start with.
constexpr const char* kTablePrefix = "API request failed: ";
constexpr const char* kNodesPrefix = "Engine request failed: ";

// Parameters from a dict (or subclass), read from the dict itself as a
// snapshot of its items, ordered by name bytes. Non-str keys raise the
// conversion TypeError without an argument prefix; value errors pass through.
ac::ParamMap params_from_dict(PyObject* dict) {
  ac::ParamMap params;
  if (dict == nullptr) return params;
  Ref items = Ref::checked(PyDict_Items(dict));
  Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);  // borrowed (key, value) tuple
    PyObject* key = PyTuple_GetItem(item, 0);
    PyObject* value = PyTuple_GetItem(item, 1);
    if (key == nullptr || value == nullptr) raise_current();
    if (!PyUnicode_Check(key)) raise_conversion_error(key, "str");
    std::string name(to_str(key));
    params.insert_or_assign(std::move(name), python_to_json(value));
  }
  return params;
}

// Calls `work` with the interpreter lock released and takes the lock back
// whatever happens; an exception from `work` is passed on after that.
// `work` must not touch Python objects.
template <class F>
auto call_released(F&& work) -> decltype(work()) {
  std::optional<decltype(work())> out;
  std::exception_ptr failure;
  PyThreadState* saved = PyEval_SaveThread();
  try {
    out.emplace(work());
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter is ending this thread; its state is not ours to restore
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(saved);
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The configuration's API client, raising RuntimeError on failure. Once
// built, it is taken without waiting; otherwise the default configuration's
// load and the client's build wait for their locks, and run, with the
// interpreter lock released (another thread may be building under them, and
// their records reach Python only after those locks are released).
std::shared_ptr<ac::TavloApiClient> client_for(std::optional<ac::PyTavloConfig>& config) {
  if (!config) config = ac::loaded_default_config();
  if (config) {
    if (std::shared_ptr<ac::TavloApiClient> cached = ac::cached_api_client(*config)) return cached;
  }
  std::string error;
  std::shared_ptr<ac::TavloApiClient> client = call_released([&]() -> std::shared_ptr<ac::TavloApiClient> {
    if (!config) {
      ac::DefaultConfigResult d = ac::default_config();
      if (!d.config) {
        error = std::move(d.error);
        return nullptr;
      }
      config = std::move(d.config);
    }
    ac::BuildResult built = ac::build_api_client(*config);
    if (!built.client) error = "Failed to create API client: " + built.error;
    return std::move(built.client);
  });
  if (!client) raise(PyExc_RuntimeError, error);
  return client;
}

ac::ResponseFormat format_from(const std::optional<std::string>& text) {
  if (!text) return ac::ResponseFormat::Json;
  ac::FormatResult parsed = ac::parse_output_format(*text);
  if (!parsed.format) raise(PyExc_ValueError, parsed.error);
  return *parsed.format;
}

// Node lists from this size on are read with the interpreter lock released.
// Smaller ones are read with it held: handing the lock to another thread and
// waiting to get it back would cost more than the reading.
constexpr std::size_t kReadReleasedFrom = 64 * 1024;

// `text` is the UTF-8 form of a str that the call keeps referenced.
ReadResult<std::vector<Node>> read_nodes(std::string_view text) {
  if (text.size() < kReadReleasedFrom) return read_node_list(text);
  return call_released([&] { return read_node_list(text); });
}

// Receives a Parquet answer straight into the bytes object that becomes the
// result. buffer() runs during the request, without the interpreter lock,
// and takes the lock only to make the object; the sink itself is made and
// destroyed with the lock held.
class BytesSink final : public http::BodySink {
 public:
  char* buffer(std::size_t size) override {
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return nullptr;
    AnyThreadGil gil;
    if (!gil.held()) return nullptr;  // the interpreter is exiting: received as usual
    if (PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))) {
      bytes_ = Ref(made);
      return PyBytes_AsString(made);
    }
    PyErr_Clear();  // the body is received as usual; the lack of memory shows there
    return nullptr;
  }
  Ref take() { return std::move(bytes_); }

 private:
  Ref bytes_;
};

// A JSON answer's text as Python objects (its "result" member when it has
// one), text as str, bytes as bytes; the result's buffer is consumed. JSON
// text that does not parse raises RuntimeError with `error_prefix`, then
// "Failed to parse JSON response: " and the reader's message.
Ref engine_result_to_python(ac::EngineResult&& result, const char* error_prefix, BytesSink& sink) {
  std::string body = std::move(result.data);
  switch (result.kind) {
    case ac::EngineResult::Kind::Json: {
      JsonToPython read = json_text_to_python(body, true);
      if (!read.ok) raise(PyExc_RuntimeError, error_prefix + std::string(ac::kJsonParseFailed) + read.error.message);
      return std::move(read.value);
    }
    case ac::EngineResult::Kind::Text:
      return Ref::checked(PyUnicode_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size())));
    case ac::EngineResult::Kind::Bytes:
      if (result.in_sink) return sink.take();
      return Ref::checked(PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size())));
  }
  fatal("unknown engine result kind");
}

// Answers from this size on give the memory freed after them back to the
// system.
constexpr std::size_t kGiveBackFrom = 4 * 1024 * 1024;

// A large answer leaves large freed blocks behind: its body and what reading
// it needed. glibc keeps them: after a large block is freed it raises its
// threshold for serving blocks from mmap, so the next answer's blocks come
// from the heap, and the heap is only trimmed at its top, which live objects
// block. Without this, the memory of a few large answers stays resident long
// after their results are dropped.
class GiveBackAfterLargeAnswer {
 public:
  explicit GiveBackAfterLargeAnswer(std::size_t answer_size) : large_(answer_size >= kGiveBackFrom) {}
  // Not noexcept: taking the interpreter lock back may end the thread by a
  // forced unwind during interpreter shutdown.
  ~GiveBackAfterLargeAnswer() noexcept(false) {
#if defined(__GLIBC__)
    if (!large_) return;
    PyThreadState* saved = PyEval_SaveThread();
    malloc_trim(0);
    PyEval_RestoreThread(saved);
#endif
  }
  GiveBackAfterLargeAnswer(const GiveBackAfterLargeAnswer&) = delete;
  GiveBackAfterLargeAnswer& operator=(const GiveBackAfterLargeAnswer&) = delete;

 private:
  bool large_;
};

// Runs one engine request on this thread (or a bridge thread) with the
// interpreter lock released and turns its outcome into the call's result.
// The message of a failed request, `error_prefix` and the request's text, is
// made before the lock is taken back.
Ref run_request(const std::shared_ptr<ac::TavloApiClient>& client, std::vector<Node> nodes, std::string target,
                ac::ParamMap params, std::optional<std::string> output, ac::ResponseFormat format,
                const ac::ExecuteOptions& options, const char* error_prefix) {
  BytesSink sink;
  std::optional<std::string> wrapped_error;
  runtime::BlockResult<ac::EngineOutcome> out;
  try {
    out = call_released([&] {
      auto done = runtime::block_on_shared<ac::EngineOutcome>([&] {
        return ac::execute_request(client, std::move(nodes), std::move(target), std::move(params),
                                   std::move(output), format, options, &sink);
      });
      if (done.ok() && !done.value->ok()) wrapped_error = std::string(error_prefix) + done.value->error;
      return done;
    });
  } catch (const runtime::Fatal& e) {
    fatal(e.what());
  }
  if (!out.ok()) raise(PyExc_RuntimeError, out.error);  // the bridge thread ended abnormally
  if (wrapped_error) raise(PyExc_RuntimeError, *wrapped_error);
  ac::EngineResult result = std::move(*out.value->result);
  out.value.reset();
  GiveBackAfterLargeAnswer give_back(result.data.size());  // once the body is freed
  return engine_result_to_python(std::move(result), error_prefix, sink);
}

api_client::PyTavloConfig config_arg(PyObject* obj) { return extract<TavloConfigClass>(obj); }

PyObject* dict_arg(PyObject* obj) {
  if (!PyDict_Check(obj)) raise_conversion_error(obj, "dict");
  return obj;
}

}  // namespace

Ref execute_table_body(const TableGraph& table, PyObject* params, std::optional<ac::PyTavloConfig> config,
                       std::optional<std::string> url, std::optional<std::string> api_token,
                       std::optional<std::string> output_format, std::optional<std::string> write_to,
                       std::optional<std::uint64_t> timeout_seconds) {
  KeptInterrupts kept;
  return kept.finish([&] {
  std::shared_ptr<ac::TavloApiClient> client = client_for(config);
  ac::ExecuteOptions options{std::move(url), std::move(api_token), timeout_seconds};
  ac::ResponseFormat format = format_from(output_format);

  GraphResult<std::vector<Node>> flat = flatten_table_graph(TableGraph(table));
  if (!flat) raise_graph_error(flat.error());
  std::vector<Node> nodes = std::move(flat).value();
  if (nodes.empty()) raise(PyExc_ValueError, "Cannot execute: table builder produced no nodes");
  std::string target(nodes.back().name.name.view());

  ac::ParamMap param_map = params_from_dict(params);

  return run_request(client, std::move(nodes), std::move(target), std::move(param_map), std::move(write_to), format,
                     options, kTablePrefix);
  });
}

Ref table_builder_execute(TableGraph& table, Args& a) {
  PyObject* params = a.is_none(0) ? nullptr : a.conv(0, dict_arg);
  std::optional<ac::PyTavloConfig> config = a.opt(1, config_arg);
  std::optional<std::string> url = a.opt_string(2);
  std::optional<std::string> api_token = a.opt_string(3);
  std::optional<std::string> output_format = a.opt_string(4);
  std::optional<std::string> write_to = a.opt_string(5);
  std::optional<std::uint64_t> timeout;
  if (auto t = a.opt_index(6)) timeout = static_cast<std::uint64_t>(*t);
  return execute_table_body(table, params, std::move(config), std::move(url), std::move(api_token),
                            std::move(output_format), std::move(write_to), timeout);
}

namespace {

Ref execute_nodes_body(Args& a) {
  KeptInterrupts kept;
  return kept.finish([&] {
  // Argument checks, in parameter order, before anything else.
  std::string_view nodes_json = a.str(0);
  std::string target(a.str(1));
  PyObject* params = a.is_none(2) ? nullptr : a.conv(2, dict_arg);
  std::optional<ac::PyTavloConfig> config = a.opt(3, config_arg);
  std::optional<std::string> output_format = a.opt_string(4);
  std::optional<std::string> output = a.opt_string(5);
  std::optional<std::string> api_token = a.opt_string(6);

  ReadResult<std::vector<Node>> read = read_nodes(nodes_json);
  if (!read) raise(PyExc_ValueError, "Failed to parse nodes JSON: " + read.error().message);
  std::vector<Node> nodes = std::move(read).value();
  if (nodes.empty()) raise(PyExc_ValueError, "Cannot execute: no graph nodes provided");

  TAVLO_LOG_INFO(kTableBuilderTarget, "execute_nodes \xE2\x80\x94 target={}, nodes={}, format={}", target,
                 nodes.size(), output_format ? std::string_view(*output_format) : std::string_view("json"));
  if (log::enabled(log::Level::Trace, kTableBuilderTarget)) {
    std::string names = "[";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (i > 0) names += ", ";
      append_debug_quoted(names, nodes[i].name.name.view());
    }
    names += "]";
    log::write(log::Level::Trace, kTableBuilderTarget, "  node names: " + names, __FILE__, __LINE__);
  }
  if (!config) TAVLO_LOG_DEBUG(kTableBuilderTarget, "No config provided, using default");

  std::shared_ptr<ac::TavloApiClient> client = client_for(config);
  ac::ResponseFormat format = format_from(output_format);
  ac::ParamMap param_map = params_from_dict(params);
  ac::ExecuteOptions options{std::nullopt, std::move(api_token), std::nullopt};

  return run_request(client, std::move(nodes), std::move(target), std::move(param_map), std::move(output), format,
                     options, kNodesPrefix);
  });
}

}  // namespace

PyMethodDef* execute_nodes_method() {
  static PyMethodDef def = function<
      "execute_nodes(nodes_json, target_node_name, params=None, config=None, output_format=None, output=None, "
      "api_token=None)\n--\n\n"
      "Execute pre-built graph nodes against the Tavlo Engine API.\n\n"
      "This is the primary entry point for `tavlo.serve` \xE2\x80\x94 it takes already-serialized\n"
      "graph nodes (from `TableBuilder.build_json()`) and sends them to the engine,\n"
      "releasing the GIL so other Python threads can run concurrently.\n\n"
      "# Arguments\n"
      "* `nodes_json` - JSON string of graph nodes (from build_calculation_json)\n"
      "* `target_node_name` - Name of the target node to calculate\n"
      "* `params` - Dictionary of runtime parameters\n"
      "* `config` - TavloConfig with API URL and auth settings\n"
      "* `output_format` - Optional response format: \"json\" (default), \"csv\", \"table\", \"parquet\"\n"
      "* `output` - Optional output target\n"
      "* `api_token` - Optional bearer token to pass through to the engine (e.g. \"Bearer <token>\")\n\n"
      "# Returns\n"
      "Parsed result based on output_format",
      &execute_nodes_body>();
  return &def;
}

}  // namespace tavlo::py
