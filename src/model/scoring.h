#pragma once
// Pure helpers with which similarity search compares objects and texts. The
// same token set is computed where the text index writes and where a query
// text is searched, so the rules here must not drift.

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "model/object.h"
#include "model/value.h"

namespace zelkor::model {

// Distinct tokens in byte-wise (= code point) order.
using TokenSet = std::set<std::string>;

// Splits at every character that is not alphanumeric (ASCII letters and
// digits, Unicode Alphabetic, or general category Nd/Nl/No), drops empty
// pieces, lower-cases each piece as a whole with the full locale-independent
// mapping (final sigma included), and collects the distinct pieces. Bytes
// that are not valid UTF-8 separate.
TokenSet tokenize(std::string_view text);

// Appends " " + text for every Text leaf of `v` (lists in order, maps in key
// order; keys and non-text leaves add nothing). Walks with an explicit stack,
// so arbitrarily deep values cannot exhaust the call stack.
void collect_text(const Value& v, std::string& out);

// The text of every property value (in key order), then " " + the semantic
// summary when there is one.
std::string ko_text(const KnowledgeObject& ko);

// Cosine similarity in single precision, sums left to right, never fused;
// 0 when the lengths differ, either vector is empty or either norm is 0.
// Clamped to [-1, 1]; any NaN comes out as the one quiet NaN. Every score of
// a stored vector against a query, in every mode and by every index, is
// this function's.
float cosine(std::span<const float> a, std::span<const float> b);
// The squared norm of `a` as cosine accumulates it: each square rounded,
// then added, in index order.
float squared_norm(std::span<const float> a);
// out[j] = cosine(q, {vs[j], q.size()}) for every j, to the bit, several
// vectors a step at a time where the processor can. Each vs[j] holds
// q.size() values; `out` holds as many floats as `vs` has pointers.
void cosines(std::span<const float> q, std::span<const float* const> vs, std::span<float> out);
// The same, `q_norm` being squared_norm(q), for a caller that measures
// against one query many times.
void cosines(std::span<const float> q, float q_norm, std::span<const float* const> vs, std::span<float> out);

// |a ∩ b| / |a ∪ b|; 0 when either set is empty.
float jaccard(const TokenSet& a, const TokenSet& b);

}  // namespace zelkor::model
