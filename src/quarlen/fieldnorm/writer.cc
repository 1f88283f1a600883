/*
 * Collects fieldnorm ids in memory, one byte buffer per eligible field, and writes them out as
 * sections. The calls run for_schema, record per document, fill_up_to_max_doc, then serialize;
 * without the fill, a buffer would stop at the last document recorded for its field.
 */
#include "quarlen/fieldnorm/writer.h"

#include <cstdio>
#include <cstdlib>

#include "quarlen/fieldnorm/fieldnorm.h"

namespace zelkor::quarlen::fieldnorm {

IoResult<void> FieldNormsSerializer::serialize_field(Field field, std::span<const uint8_t> ids) {
  auto& out = composite_.open_write_with_idx(field.id, 0);
  ZK_CHECK(out.write_all(ids));
  return out.flush();
}

std::vector<Field> FieldNormsWriter::fields_with_fieldnorm(const Schema& schema) {
  std::vector<Field> fields;
  const auto entries = schema.fields();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_indexed() && entries[i].has_fieldnorms()) fields.emplace_back(static_cast<uint32_t>(i));
  }
  return fields;
}

FieldNormsWriter FieldNormsWriter::for_schema(const Schema& schema) {
  FieldNormsWriter w;
  // One slot per schema field, so a field id indexes directly; slots left empty mark fields to
  // skip.
  w.buffers_.resize(schema.num_fields());
  for (Field f : fields_with_fieldnorm(schema)) {
    w.buffers_[f.id].emplace();
    w.buffers_[f.id]->reserve(1000);
  }
  return w;
}

void FieldNormsWriter::record(DocId doc, Field field, uint32_t count) {
  if (field.id >= buffers_.size() || !buffers_[field.id]) return;
  auto& buf = *buffers_[field.id];
  if (buf.size() > doc) {
    std::fputs("Cannot register a given fieldnorm twice\n", stderr);
    std::abort();
  }
  // Pads skipped documents with id 0 so that position equals document id: after document 2,
  // recording document 5 grows the buffer from 3 to 5 bytes, then appends at index 5. The check
  // above ensures this never shrinks it.
  buf.resize(doc, 0);
  buf.push_back(fieldnorm_to_id(count));
}

void FieldNormsWriter::fill_up_to_max_doc(DocId max_doc) {
  for (auto& buf : buffers_) {
    if (buf) buf->resize(max_doc, 0);
  }
}

IoResult<void> FieldNormsWriter::serialize(FieldNormsSerializer serializer) const {
  for (size_t i = 0; i < buffers_.size(); ++i) {
    if (buffers_[i]) ZK_CHECK(serializer.serialize_field(Field(static_cast<uint32_t>(i)), *buffers_[i]));
  }
  return serializer.close();
}

size_t FieldNormsWriter::mem_usage() const {
  size_t total = 0;
  for (const auto& buf : buffers_) {
    // Capacity, not size, so reserved but unused bytes count too.
    if (buf) total += buf->capacity();
  }
  return total;
}

const std::vector<uint8_t>* FieldNormsWriter::buffer(Field field) const {
  if (field.id >= buffers_.size() || !buffers_[field.id]) return nullptr;
  return &*buffers_[field.id];
}

}  // namespace zelkor::quarlen::fieldnorm
