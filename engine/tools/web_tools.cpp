// The two page readers as agent tools; the reading itself is the research
// module's.
#include <string>
#include <vector>

#include "engine/research/page_browser.hpp"
#include "engine/research/page_fetcher.hpp"
#include "engine/tools/args.hpp"
#include "engine/tools/frame.hpp"
#include "engine/tools/tools.hpp"

namespace selvarin::tools::builders {

using agents::function_tool;
using agents::param;
using agents::ParamType;
using agents::RunContext;

agents::FunctionTool fetch_url_text(const ToolEnv& env) {
  // Copying the shared_ptr into the lambda keeps the fetcher alive as long as the tool is, even
  // after `env` is gone.
  std::shared_ptr<research::PageFetcher> fetcher = env.fetcher;
  return function_tool(
      "fetch_url_text",
      "Fetch a public https URL and return truncated plain text for research (no login pages).",
      {param("url", ParamType::string), param("max_chars", ParamType::integer, 8000)},
      [fetcher](RunContext&, const Json& args) -> asio::awaitable<std::string> {
        // The fetcher's result goes through tool_result, so the agent receives it as this tool's
        // answer text; `url` and `max_chars` come from the call's arguments.
        co_return tool_result(
            co_await fetcher->fetch_url_text(text(args, "url"), integer(args, "max_chars")));
      });
}

agents::FunctionTool browse_with_headless_browser(const ToolEnv& env) {
  // The lambda holds its own copy of env.browser, for the same reason as the fetcher above.
  std::shared_ptr<research::PageBrowser> browser = env.browser;
  return function_tool(
      "browse_with_headless_browser",
      "Browse a page with headless Chromium and return visible text for research.",
      {param("url", ParamType::string), param("max_chars", ParamType::integer, 12000)},
      [browser](RunContext&, const Json& args) -> asio::awaitable<std::string> {
        // This works like fetch_url_text, but the page is read through the browser, and
        // `max_chars` is given 12000 in its parameter instead of 8000.
        co_return tool_result(
            co_await browser->browse_page(text(args, "url"), integer(args, "max_chars")));
      });
}

}  // namespace selvarin::tools::builders
