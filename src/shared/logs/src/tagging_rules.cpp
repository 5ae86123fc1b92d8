// The fixed tag tables. Patterns are kept exactly as written so that they can
// be read against the tag they give; tagging_translate.cpp turns them into
// what the matchers run.

#include "tagging_internal.h"

namespace threadseek::tagging_detail {
namespace {

using T = TagTable;

// A rule's index here is its bit in the match masks and its id in the scanner, and tags are
// emitted from the lowest bit up, so this order is also the order inside each result list. Moving,
// adding or editing a pattern changes the scanner file's hash, so a stored database is compiled
// again; changing only a tag does not. Several rules can match one text: "```rust\n" sets bit 0
// (technology), bit 43 (code language) and bit 56 (code). The fence patterns lack "(?i)", so
// "```Rust\n" still gives the technology and the code flag but no code language.
constexpr TagRule kRules[] = {
    {T::technology, "rust", R"((?i)\b(rust|cargo|rustc|rustup)\b)"},
    {T::technology, "python", R"((?i)\b(python|pip|conda|virtualenv|pytest)\b)"},
    {T::technology, "javascript", R"((?i)\b(javascript|js|node\.js|npm|yarn|react|vue)\b)"},
    {T::technology, "typescript", R"((?i)\b(typescript|ts|tsc)\b)"},
    {T::technology, "go", R"((?i)\b(golang|go\s+run|go\s+build|go\s+mod)\b)"},
    {T::technology, "java", R"((?i)\b(java|gradle|maven|spring)\b)"},
    {T::technology, "csharp", R"((?i)\b(c#|csharp|dotnet|nuget)\b)"},
    {T::technology, "cpp", R"((?i)\b(c\+\+|cpp|cmake|clang\+\+|g\+\+)\b)"},
    {T::technology, "c", R"((?i)\b(gcc|clang|make)\b)"},
    {T::technology, "react", R"((?i)\b(react|jsx|useState|useEffect)\b)"},
    {T::technology, "vue", R"((?i)\b(vue\.js|vuex|nuxt)\b)"},
    {T::technology, "angular", R"((?i)\b(angular|ng\s+|\@angular)\b)"},
    {T::technology, "django", R"((?i)\b(django|python.*web)\b)"},
    {T::technology, "flask", R"((?i)\bflask\b)"},
    {T::technology, "express", R"((?i)\b(express\.js|express)\b)"},
    {T::technology, "postgresql", R"((?i)\b(postgres|postgresql|psql)\b)"},
    {T::technology, "mysql", R"((?i)\b(mysql|mariadb)\b)"},
    {T::technology, "sqlite", R"((?i)\bsqlite\b)"},
    {T::technology, "mongodb", R"((?i)\b(mongodb|mongo|mongoose)\b)"},
    {T::technology, "redis", R"((?i)\bredis\b)"},
    {T::technology, "docker", R"((?i)\b(docker|dockerfile|container)\b)"},
    {T::technology, "kubernetes", R"((?i)\b(kubernetes|k8s|kubectl|helm)\b)"},
    {T::technology, "aws", R"((?i)\b(aws|amazon.*web|ec2|s3|lambda)\b)"},
    {T::technology, "gcp", R"((?i)\b(gcp|google.*cloud|gke)\b)"},
    {T::technology, "azure", R"((?i)\b(azure|microsoft.*cloud)\b)"},
    {T::technology, "terraform", R"((?i)\bterraform\b)"},
    {T::technology, "ansible", R"((?i)\bansible\b)"},
    {T::technology, "git", R"((?i)\b(git|github|gitlab|bitbucket)\b)"},
    {T::technology, "cicd", R"((?i)\b(jenkins|github.*actions|gitlab.*ci|circleci|travis)\b)"},
    {T::technology, "html", R"((?i)\b(html|html5)\b)"},
    {T::technology, "css", R"((?i)\b(css|css3|sass|scss|less)\b)"},
    {T::technology, "api", R"((?i)\b(api|rest|graphql|endpoint)\b)"},
    {T::technology, "elasticsearch", R"((?i)\b(elasticsearch|elastic|kibana)\b)"},
    {T::technology, "sorbix", R"((?i)\bsorbix\b)"},
    {T::technology, "lucene", R"((?i)\blucene\b)"},

    {T::tool, "bash", R"((?i)\b(bash|shell|terminal|command.*line)\b)"},
    {T::tool, "grep", R"((?i)\b(grep|rg|ripgrep|search)\b)"},
    {T::tool, "find", R"((?i)\b(find|locate|which)\b)"},
    {T::tool, "curl", R"((?i)\b(curl|wget|http.*request)\b)"},
    {T::tool, "ssh", R"((?i)\b(ssh|scp|rsync)\b)"},
    {T::tool, "systemctl", R"((?i)\b(systemctl|systemd|service)\b)"},
    {T::tool, "vim", R"((?i)\b(vim|neovim|nvim|editor)\b)"},
    {T::tool, "tmux", R"((?i)\b(tmux|screen|session)\b)"},

    {T::code_language, "rust", R"(```rust\n)"},
    {T::code_language, "python", R"(```python\n)"},
    {T::code_language, "javascript", R"(```(javascript|js)\n)"},
    {T::code_language, "typescript", R"(```(typescript|ts)\n)"},
    {T::code_language, "bash", R"(```(bash|sh|shell)\n)"},
    {T::code_language, "json", R"(```json\n)"},
    {T::code_language, "yaml", R"(```(yaml|yml)\n)"},
    {T::code_language, "toml", R"(```toml\n)"},
    {T::code_language, "sql", R"(```sql\n)"},
    {T::code_language, "dockerfile", R"(```dockerfile\n)"},
    {T::code_language, "html", R"(```html\n)"},
    {T::code_language, "css", R"(```css\n)"},
    {T::code_language, "xml", R"(```xml\n)"},

    {T::code, "", R"(```(\w+)?\n)"},
    {T::error, "", R"((?i)\b(error|exception|failed|failure|panic|crash|bug|issue|problem|broken)\b)"},
};

// The table has 58 rules, bits 0 to 57, which leaves room for six more. A 65th would shift a
// 64-bit one by 64 when its match is recorded, which is undefined behaviour. Exactly 64 is allowed
// because the tagger builds its all-rules mask for that size without shifting.
static_assert(std::size(kRules) <= 64, "match masks hold one bit per rule");

}  // namespace

// The span and the text views inside it point at static storage, so they stay valid for the life
// of the process. The tagger relies on this: it keeps the span and each pattern's view without
// copying them, and reads a pattern's text again if its exact form fails to compile on first use.
std::span<const TagRule> tag_rules() { return kRules; }

}  // namespace threadseek::tagging_detail
