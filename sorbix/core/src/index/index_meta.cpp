/*
 * Names segment files, tracks the segments in use and converts the index metadata to and from the
 * JSON of meta.json. Reading goes from load_metas through parse_index_meta, which builds an
 * untracked meta, to track, which registers the segments in the inventory. Writing goes from
 * save_metas through to_json_pretty to one atomic write. The keys and variant names written must
 * stay the same as those the decoders accept, or a saved index can no longer be opened.
 */
#include "sorbix/index/index_meta.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "schema/strict_record.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/json/decode.h"
#include "sorbix/json/document.h"
#include "sorbix/json/writer.h"
#include "sorbix/schema/schema_json.h"
#include "sorbix/common/utf8.h"

namespace sorbix::index {

namespace {

// Indexed by the numeric value of SegmentComponent, so the order must follow the enum. Swapping
// two entries would make existing segments look for their data in the wrong files.
constexpr std::array<std::string_view, kNumSegmentComponents> kExtensions = {
    ".idx", ".pos", ".fast", ".fieldnorm", ".term", ".store", ".store.temp", ".del"};

// The position is the numeric value of Order, relied on both when writing and in decode_order.
constexpr std::array<std::string_view, 2> kOrderNames = {"Asc", "Desc"};
// Position 0 is read as None and position 1 as Lz4. The names must match what
// store::compressor_name writes.
constexpr std::array<std::string_view, 2> kCompressorNames = {"none", "lz4"};

}  // namespace

// The opstamp matters only for the Delete component, where it is part of the name: opstamp 42
// gives the id followed by .42.del, and no opstamp gives .0.del. New deletes under a new opstamp
// therefore go to a new file and do not touch the earlier one.
std::filesystem::path segment_file_name(const SegmentId& id, SegmentComponent component,
                                        std::optional<Opstamp> delete_opstamp) {
  std::string name = id.uuid_string();
  if (component == SegmentComponent::Delete) {
    name += fmt::format(".{}.del", delete_opstamp.value_or(0));
  } else {
    name += kExtensions[static_cast<std::size_t>(component)];
  }
  return name;
}

// The extra reserved slot is for the delete file, which is listed only if there is a delete
// opstamp. This differs from SegmentMeta::list_files, which always names one.
std::vector<std::filesystem::path> committed_segment_files(const SegmentId& id,
                                                           std::optional<Opstamp> delete_opstamp) {
  std::vector<std::filesystem::path> files;
  files.reserve(kCommittedComponents.size() + 1);
  for (SegmentComponent component : kCommittedComponents) {
    files.push_back(segment_file_name(id, component, delete_opstamp));
  }
  if (delete_opstamp) files.push_back(segment_file_name(id, SegmentComponent::Delete, delete_opstamp));
  return files;
}

// ---- SegmentMeta ----

std::filesystem::path SegmentMeta::relative_path(SegmentComponent component) const {
  return segment_file_name(id(), component, delete_opstamp());
}

// Lists the names the segment may use, whether or not the files exist: with no delete opstamp, the
// Delete entry is the .0.del name. The inventory builds its living files from this, so a name left
// out here would not count as in use.
std::vector<std::filesystem::path> SegmentMeta::list_files() const {
  std::vector<std::filesystem::path> files;
  files.reserve(kNumSegmentComponents);
  const bool temp = include_temp_doc_store();
  for (std::size_t c = 0; c < kNumSegmentComponents; ++c) {
    auto component = static_cast<SegmentComponent>(c);
    if (component == SegmentComponent::TempStore && !temp) continue;
    files.push_back(relative_path(component));
  }
  return files;
}

// Metas are not changed in place: this tracks a second entry with the same id in the same
// inventory and leaves the current one as it was.
SegmentMeta SegmentMeta::with_max_doc(std::uint32_t new_max_doc) const {
  SORBIX_ASSERT(max_doc() == 0, "max_doc can only be set once on a fresh segment");
  SORBIX_ASSERT(!deletes().has_value(), "a fresh segment has no deletes");
  return inventory_->track(InnerSegmentMeta(id(), new_max_doc, std::nullopt, true));
}

// The count is the new total and replaces any earlier one, it is not added. With max_doc 10, a
// count of 10 is accepted and 11 stops the program.
SegmentMeta SegmentMeta::with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const {
  SORBIX_ASSERT(num_deleted_docs <= max_doc(), "There cannot be more deleted docs than there are docs.");
  return inventory_->track(InnerSegmentMeta(id(), max_doc(), DeleteMeta{num_deleted_docs, opstamp}, true));
}

std::string SegmentMeta::debug() const {
  return fmt::format("SegmentMeta({}, max_doc: {})", id().debug(), max_doc());
}

// ---- SegmentInventory ----

SegmentMeta SegmentInventory::new_segment_meta(SegmentId id, std::uint32_t max_doc) {
  return track(InnerSegmentMeta(id, max_doc, std::nullopt, true));
}

// Each SegmentMeta carries a shared pointer to its inventory, which is how with_max_doc and
// with_delete_meta can track their results. shared_from_this requires the inventory to be owned by
// a shared_ptr already; otherwise it throws.
SegmentMeta SegmentInventory::track(InnerSegmentMeta meta) {
  return SegmentMeta(entries_.track(std::move(meta)), shared_from_this());
}

std::vector<SegmentMeta> SegmentInventory::all() const {
  std::vector<SegmentMeta> out;
  // In a const method shared_from_this yields a pointer to const, while a SegmentMeta needs a
  // mutable inventory to track new metas, hence the cast.
  auto self = std::const_pointer_cast<SegmentInventory>(shared_from_this());
  for (auto& inner : entries_.all()) out.push_back(SegmentMeta(std::move(inner), self));
  return out;
}

// Several tracked metas can describe one segment, for example with delete opstamps 5 and 9. The
// set merges the file names they share and keeps both delete files, so a holder of the older meta
// does not lose its file. The result comes out sorted.
std::vector<std::filesystem::path> SegmentInventory::living_files() const {
  std::set<std::filesystem::path> files;
  for (const SegmentMeta& meta : all()) {
    for (auto& f : meta.list_files()) files.insert(std::move(f));
  }
  return {files.begin(), files.end()};
}

// ---- IndexMeta ----

IndexMeta IndexMeta::for_new_index(schema::Schema schema, IndexSettings settings) {
  IndexMeta meta;
  meta.index_settings = std::move(settings);
  meta.schema = std::move(schema);
  return meta;
}

// Optional parts are written in different ways: sort_by_field and payload are left out when not
// set, while deletes is written as null. The decoders accept each of these forms.
std::string IndexMeta::to_json_pretty() const {
  std::string out;
  json::Writer w(out, {.pretty = true});
  w.begin_object();
  w.key("index_settings").begin_object();
  if (index_settings.sort_by_field) {
    w.key("sort_by_field").begin_object();
    w.member("field", index_settings.sort_by_field->field);
    w.member("order", kOrderNames[static_cast<std::size_t>(index_settings.sort_by_field->order)]);
    w.end_object();
  }
  w.member("docstore_compression", store::compressor_name(index_settings.docstore_compression));
  // Written only when false. A missing key makes decode_settings keep the default of
  // IndexSettings, so that default has to remain true for files without the key to keep their
  // meaning.
  if (!index_settings.docstore_compress_dedicated_thread) w.member("docstore_compress_dedicated_thread", false);
  w.member("docstore_blocksize", static_cast<std::uint64_t>(index_settings.docstore_blocksize));
  w.end_object();
  w.key("segments").begin_array();
  for (const SegmentMeta& segment : segments) {
    w.begin_object();
    w.member("segment_id", segment.id().hyphenated());
    w.member("max_doc", segment.max_doc());
    w.key("deletes");
    if (const auto& d = segment.deletes()) {
      w.begin_object().member("num_deleted_docs", d->num_deleted_docs).member("opstamp", d->opstamp).end_object();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("schema").value(schema::to_json(schema));
  w.member("opstamp", opstamp);
  if (payload) w.member("payload", *payload);
  w.end_object();
  return out;
}

// Consumes the parsed meta and is the only step of reading that touches the inventory. A file that
// fails to parse therefore leaves no segments tracked.
IndexMeta UntrackedIndexMeta::track(SegmentInventory& inventory) && {
  IndexMeta meta;
  meta.index_settings = std::move(index_settings);
  meta.segments.reserve(segments.size());
  for (auto& s : segments) meta.segments.push_back(inventory.track(std::move(s)));
  meta.schema = std::move(schema);
  meta.opstamp = opstamp;
  meta.payload = std::move(payload);
  return meta;
}

// ---- reading ----

namespace {

using schema::strict_record;

// Uuid::parse gives no reason for a failure, so one is derived from the length alone. Text of one
// of the four listed lengths is blamed on its content; text of 10 characters is reported as "found
// 10".
std::string uuid_failure_reason(std::string_view text) {
  switch (text.size()) {
    case 32:
    case 36:
    case 38:
    case 45:
      return "invalid character or group layout: expected hexadecimal digits in the 8-4-4-4-12 layout";
    default:
      return fmt::format("invalid length: expected length 32 for simple format, found {}", text.size());
  }
}

json::Status decode_segment_id(json::Node node, SegmentId& out) {
  auto text = node.as_string();
  if (!text) return std::unexpected(json::invalid_type(node, "a formatted UUID string"));
  auto uuid = Uuid::parse(*text);
  if (!uuid) {
    return std::unexpected(
        json::Error::data(fmt::format("UUID parsing failed: {}", uuid_failure_reason(*text))).at(node.end_position()));
  }
  out = SegmentId(*uuid);
  return {};
}

// The cast works only while kOrderNames lists the names in the order of the enum values.
json::Status decode_order(json::Node node, Order& out) {
  SORBIX_ASSIGN_OR_RETURN(auto&& index, json::decode_variant(node, kOrderNames));
  out = static_cast<Order>(index);
  return {};
}

json::Status decode_compressor(json::Node node, store::Compressor& out) {
  // Tested before the variant lookup so that this name gets a message about the missing feature. A
  // node that is no string compares unequal here and is left to decode_variant.
  if (node.as_string() == std::optional<std::string_view>("zstd")) {
    return std::unexpected(
        json::Error::data("unsupported variant `zstd`, please enable Sorbix's `zstd-compression` feature")
            .at(node.end_position()));
  }
  SORBIX_ASSIGN_OR_RETURN(auto&& index, json::decode_variant(node, kCompressorNames));
  out = index == 0 ? store::Compressor::None : store::Compressor::Lz4;
  return {};
}

// An explicit null clears the setting, with the same result as a missing key. The record is read
// into a local first, so out keeps its old value when decoding fails.
json::Status decode_sort_by_field(json::Node node, std::optional<IndexSortByField>& out) {
  if (node.is_null()) {
    out.reset();
    return {};
  }
  IndexSortByField sort;
  auto ok = strict_record("IndexSortByField")
                .required("field", sort.field)
                .required("order", [&](json::Node v) { return decode_order(v, sort.order); })
                .read(node);
  if (!ok) return ok;
  out = std::move(sort);
  return {};
}

json::Status decode_settings(json::Node node, IndexSettings& out) {
  IndexSettings settings;
  // Starts from the default so that a missing docstore_blocksize key leaves it as it is.
  std::uint64_t blocksize = settings.docstore_blocksize;
  auto ok = strict_record("IndexSettings")
                .optional("sort_by_field", [&](json::Node v) { return decode_sort_by_field(v, settings.sort_by_field); })
                .defaulted("docstore_compression",
                           [&](json::Node v) { return decode_compressor(v, settings.docstore_compression); })
                .defaulted("docstore_compress_dedicated_thread", settings.docstore_compress_dedicated_thread)
                .defaulted("docstore_blocksize", [&](json::Node v) -> json::Status {
                  SORBIX_ASSIGN_OR_RETURN(auto&& r,
                      json::decode_unsigned(v, std::numeric_limits<std::size_t>::max(), "usize"));
                  blocksize = r;
                  return {};
                })
                .read(node);
  if (!ok) return ok;
  // The value was decoded with the maximum of size_t as its limit, so this conversion loses
  // nothing even where size_t is narrower than 64 bits.
  settings.docstore_blocksize = static_cast<std::size_t>(blocksize);
  out = std::move(settings);
  return {};
}

// Null is what to_json_pretty writes for a segment without deletes, so it has to be read back as
// no value and not refused as a wrong type.
json::Status decode_deletes(json::Node node, std::optional<DeleteMeta>& out) {
  if (node.is_null()) {
    out.reset();
    return {};
  }
  DeleteMeta deletes;
  auto ok = strict_record("DeleteMeta")
                .required("num_deleted_docs", deletes.num_deleted_docs)
                .required("opstamp", deletes.opstamp)
                .read(node);
  if (!ok) return ok;
  out = deletes;
  return {};
}

json::Status decode_segment(json::Node node, InnerSegmentMeta& out) {
  SegmentId id;
  std::uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
  auto ok = strict_record("InnerSegmentMeta")
                .required("segment_id", [&](json::Node v) { return decode_segment_id(v, id); })
                .required("max_doc", max_doc)
                .optional("deletes", [&](json::Node v) { return decode_deletes(v, deletes); })
                .read(node);
  if (!ok) return ok;
  // A segment cannot have deleted more documents than it holds; a file that
  // says so is damaged, and trusting it would underflow the live count.
  if (deletes && deletes->num_deleted_docs > max_doc) {
    return std::unexpected(json::Error::data(fmt::format("invalid value: segment {} has {} deleted docs but only {} docs",
                                                         id.hyphenated(), deletes->num_deleted_docs, max_doc))
                               .at(node.end_position()));
  }
  // The last argument is false for segments read from a file, while the metas created by the
  // inventory and by the with_ methods pass true.
  out = InnerSegmentMeta(id, max_doc, deletes, false);
  return {};
}

// The first bad segment fails the whole list, and out is replaced only when every item was
// decoded. An empty array is valid; it is what a newly created index has.
json::Status decode_segments(json::Node node, std::vector<InnerSegmentMeta>& out) {
  if (!node.is_array()) return std::unexpected(json::invalid_type(node, "a sequence"));
  std::vector<InnerSegmentMeta> segments;
  for (json::Node item : node.items()) {
    InnerSegmentMeta segment;
    if (auto r = decode_segment(item, segment); !r) return r;
    segments.push_back(std::move(segment));
  }
  out = std::move(segments);
  return {};
}

// The type is checked here first, so a schema that is no array gets the same kind of error as a
// bad segment list.
json::Status decode_schema(json::Node node, schema::Schema& out) {
  if (!node.is_array()) return std::unexpected(json::invalid_type(node, "a sequence"));
  SORBIX_ASSIGN_OR_RETURN(auto&& schema, schema::schema_from_json(node));
  out = std::move(schema);
  return {};
}

}  // namespace

// segments, schema and opstamp must be present; index_settings falls back to its defaults and
// payload may be absent. The result is not yet tracked, which lets a caller look at the text of a
// meta file without an inventory.
std::expected<UntrackedIndexMeta, json::Error> parse_index_meta(std::string_view text) {
  json::Document doc;
  SORBIX_ASSIGN_OR_RETURN(auto&& root, doc.parse(text));
  UntrackedIndexMeta meta;
  SORBIX_TRY(strict_record("UntrackedIndexMeta")
                 .required("segments", [&](json::Node v) { return decode_segments(v, meta.segments); })
                 .defaulted("index_settings", [&](json::Node v) { return decode_settings(v, meta.index_settings); })
                 .required("schema", [&](json::Node v) { return decode_schema(v, meta.schema); })
                 .required("opstamp", meta.opstamp)
                 .optional("payload", meta.payload)
                 .read(root));
  return meta;
}

// A failed read is returned as an open_read error, while content that was read but makes no sense
// becomes data corruption naming meta.json. On success the segments are tracked in the given
// inventory, so their files count as living from then on.
Result<IndexMeta> load_metas(const Directory& directory, SegmentInventory& inventory) {
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_read, auto&& bytes, directory.atomic_read(std::string(kMetaFileName)));
  // Checked before parsing, since the bytes are then treated as text and quoted in full in the
  // error message below.
  if (!utf8::is_valid(bytes)) {
    LOG_ERROR("sorbix::index::index", "Meta data is not valid utf8.");
    return std::unexpected(SorbixError::data_corruption(
        DataCorruption::in_file(std::string(kMetaFileName), "Meta file does not contain valid utf8 file.")));
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto parsed = parse_index_meta(text);
  if (!parsed) {
    return std::unexpected(SorbixError::data_corruption(DataCorruption::in_file(
        std::string(kMetaFileName), fmt::format("Meta file cannot be deserialized. {}. Content: {}",
                                                parsed.error().debug_string(), json::debug_quoted(text)))));
  }
  return std::move(*parsed).track(inventory);
}

// Replaces the whole file, so meta has to hold every segment that should remain in the index, not
// just the new ones.
Result<void> save_metas(const IndexMeta& meta, const Directory& directory) {
  LOG_INFO("sorbix::index::index", "save metas");
  std::string text = meta.to_json_pretty();
  LOG_DEBUG("sorbix::index::index", "Saved metas {}", text);
  // Added after the log call, so the newline ends the file but does not appear in the log message.
  text.push_back('\n');
  // One folder sync is enough, and atomic_write makes it after the rename:
  // it makes the new name durable together with every entry created before
  // it (the segment files this meta names), so the files the previous meta
  // still referred to can be collected afterwards. The file's data is synced
  // before the rename, so the name never points at missing bytes, and so is
  // the data of every file finished before it (the directory's deferred
  // syncs), so the segments it names are whole too.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  SORBIX_TRY_WITH(SorbixError::io, directory.atomic_write(std::string(kMetaFileName), bytes));
  return {};
}

}  // namespace sorbix::index
