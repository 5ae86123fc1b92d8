/*
 * Builds the fixed JSON the server sends about itself and wraps tool answers for the reply. Small
 * helpers stack up: a list of Property records goes through schema(), the result goes into tool(),
 * and list_tools() gathers the tools into one array. Each call builds a new tree and moves
 * finished parts into their parents, so no state is kept between calls. The schemas only inform
 * the caller; nothing here checks arguments against them or fills in a default.
 */
#include "threadseek/mcp/catalogue.h"

#include <initializer_list>
#include <utility>

#ifndef THREADSEEK_VERSION
#error "THREADSEEK_VERSION must come from the build"
#endif

namespace threadseek::mcp {

namespace json = sorbix::json;

// The macro has to expand to a string literal: the returned view then points at static storage and
// stays valid for the whole run.
std::string_view server_version() noexcept { return THREADSEEK_VERSION; }

json::Value initialize_result() {
  json::Value capabilities = json::Value::object();
  // These four are announced with an empty object, so no option is declared for them; "tools" is
  // built apart because it carries a flag.
  for (std::string_view name : {"experimental", "logging", "prompts", "resources"}) {
    capabilities.set(name, json::Value::object());
  }
  json::Value tools = json::Value::object();
  tools.set("listChanged", true);
  capabilities.set("tools", std::move(tools));

  json::Value info = json::Value::object();
  info.set("name", kServerName);
  info.set("version", server_version());

  // The order of the set calls doesn't decide the reply: keys are sorted when written, so
  // "capabilities" comes out ahead of "protocolVersion".
  json::Value result = json::Value::object();
  result.set("protocolVersion", kProtocolVersion);
  result.set("capabilities", std::move(capabilities));
  result.set("serverInfo", std::move(info));
  return result;
}

namespace {

// One property of an input schema. Properties that are not required carry
// "optional": true.
struct Property {
  // The tables below fill these fields by position, so reordering them or inserting one in the
  // middle changes the meaning of every entry.
  std::string_view name;
  std::string_view type;
  std::string_view description;  // empty: no "description"
  bool required = false;
  // schema() uses this as the base of the property's own object, so it must stay a JSON object
  // even when there is nothing to add.
  json::Value extra = json::Value::object();  // "default", "enum", "items"
};

// Without names the result is {"type":"string"}, any string; with names an "enum" limits the items
// to them.
json::Value string_items(std::initializer_list<std::string_view> names = {}) {
  json::Value items = json::Value::object();
  items.set("type", "string");
  if (names.size() > 0) {
    json::Value list = json::Value::array();
    for (std::string_view n : names) list.push_back(n);
    items.set("enum", std::move(list));
  }
  return items;
}

// Makes a one-member object for Property::extra: with("default", 2) gives {"default":2}. A
// property that needs two extra members, such as "sort_by", builds its object by hand.
json::Value with(std::string_view key, json::Value value) {
  json::Value object = json::Value::object();
  object.set(key, std::move(value));
  return object;
}

// Turns the table into an object schema. {"query", "string", "...", true} becomes a "query" member
// with type and description, and its name joins "required"; {"debug", "boolean", ""} becomes
// {"optional":true,"type":"boolean"}. The vector is taken by value so that each entry's extra can
// be moved out.
json::Value schema(std::vector<Property> properties) {
  json::Value props = json::Value::object();
  json::Value required = json::Value::array();
  for (Property& p : properties) {
    json::Value prop = std::move(p.extra);
    prop.set("type", p.type);
    if (!p.description.empty()) prop.set("description", p.description);
    if (p.required) {
      required.push_back(p.name);
    } else {
      prop.set("optional", true);
    }
    props.set(p.name, std::move(prop));
  }
  json::Value out = json::Value::object();
  out.set("type", "object");
  out.set("properties", std::move(props));
  // Left out when no property is required, as for "reindex", because older JSON Schema drafts
  // don't accept an empty "required" array.
  if (required.size() > 0) out.set("required", std::move(required));
  return out;
}

json::Value search_tool_schema() {
  json::Value sort_by = json::Value::object();
  json::Value orders = json::Value::array();
  for (std::string_view o : {"relevance", "date_desc", "date_asc"}) orders.push_back(o);
  sort_by.set("enum", std::move(orders));
  sort_by.set("default", "relevance");
  // The defaults are plain data here, so a changed number has to be changed in the tool's own
  // argument handling as well. "sort_by" and "debug" pass an empty description and so get no
  // "description" member.
  return schema({
      {"query", "string", "Search query. Field syntax: 'session_id:abc', 'project:name'", true},
      {"project", "string", "Filter by project name"},
      {"session", "string", "Filter by session ID (prefix match)"},
      {"-C", "integer", "Messages before and after match (like grep -C)", false, with("default", 2)},
      {"-B", "integer", "Messages before match (like grep -B)"},
      {"-A", "integer", "Messages after match (like grep -A)"},
      {"exclude_projects", "array", "Project names to exclude", false, with("items", string_items())},
      {"exclude_patterns", "array", "Regex patterns to exclude", false, with("items", string_items())},
      {"limit", "integer", "Max results", false, with("default", 10)},
      {"sort_by", "string", "", false, std::move(sort_by)},
      {"after", "string", "Results after date (YYYY-MM-DD or ISO 8601)"},
      {"before", "string", "Results before date (YYYY-MM-DD or ISO 8601)"},
      {"include", "array", "Include: thinking, tools, current_session", false,
       with("items", string_items({"thinking", "tools", "current_session"}))},
      {"truncate_length", "integer", "Chars shown per message around match. 0 = full content", false,
       with("default", 300)},
      {"debug", "boolean", ""},
  });
}

json::Value tool(std::string_view name, std::string_view description, json::Value input_schema) {
  json::Value t = json::Value::object();
  t.set("name", name);
  t.set("description", description);
  t.set("inputSchema", std::move(input_schema));
  return t;
}

}  // namespace

// The push order is the order the client sees. It matches kToolNames only because both are written
// by hand, so adding, renaming or moving a tool means editing both.
json::Value list_tools() {
  json::Value tools = json::Value::array();
  tools.push_back(tool(
      "search_conversations",
      "Search conversation history (Sorbix/BM25). Exact terms for functions (`_fix_ssh_agent`), natural language "
      "for concepts. Workflow: search \u2192 get_messages(ids)/truncate_length:0 for full text \u2192 "
      "summarize_session for AI summary.",
      search_tool_schema()));
  // The outer braces make the vector and the inner ones its single Property.
  tools.push_back(tool("reindex",
                       "Update index for stale/new files. Use when search results seem incomplete or index warning "
                       "shown.",
                       schema({{"full", "boolean", "Force full rebuild (default: incremental)"}})));
  tools.push_back(tool(
      "get_session_messages",
      "Paginate session messages. Use offset/limit for sequential reading, or center_on with -B/-A/-C to jump to a "
      "specific message.",
      schema({
          {"session_id", "string", "Session ID to retrieve messages for", true},
          {"offset", "integer", "Starting message index", false, with("default", 0)},
          {"limit", "integer", "Messages per page", false, with("default", 50)},
          {"center_on", "string",
           "Message UUID to center around (from \U0001F4AC in search). Overrides offset/limit."},
          {"-C", "integer", "Messages before and after center_on (like grep -C)", false, with("default", 10)},
          {"-B", "integer", "Messages before center_on (like grep -B)"},
          {"-A", "integer", "Messages after center_on (like grep -A)"},
          {"truncate_length", "integer", "Chars shown per message. 0 = full content", false, with("default", 0)},
      })));
  tools.push_back(tool("summarize_session",
                       "Get Task tool instructions to summarize a session with sprig. Use for long sessions when "
                       "you need an AI-generated overview.",
                       schema({{"session_id", "string", "Session ID to summarize", true}})));
  tools.push_back(tool("get_messages",
                       "Get full content of specific messages by UUID. Use after search to read complete message "
                       "text.",
                       schema({{"ids", "array", "Message UUIDs (from \U0001F4AC in search results)", true,
                                with("items", string_items())}})));
  // An empty table still yields a full schema, {"properties":{},"type":"object"}, which says that
  // the tool takes no arguments.
  tools.push_back(
      tool("respawn_server", "Respawn the MCP server to reload with latest changes", schema({})));
  json::Value result = json::Value::object();
  result.set("tools", std::move(tools));
  return result;
}

// The copy is a temporary, so this call picks the && overload instead of recursing, and the
// original keeps its text at the cost of copying it.
json::Value CallToolResult::to_value() const& { return CallToolResult(*this).to_value(); }

// Leaves this object's text moved from, so convert a result this way only once; is_error is a
// plain bool and can still be read afterwards.
json::Value CallToolResult::to_value() && {
  json::Value item = json::Value::object();
  item.set("type", "text");
  item.set("text", std::move(text));  // a session view's text is a megabyte: moved, not copied
  json::Value content = json::Value::array();
  content.push_back(std::move(item));
  json::Value result = json::Value::object();
  result.set("content", std::move(content));
  // Success leaves the member out, which MCP clients read as false.
  if (is_error) result.set("isError", true);
  return result;
}

}  // namespace threadseek::mcp
