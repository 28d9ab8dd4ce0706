#pragma once
// The one writer of "ZV_EVENT " lines to the parent application, and the JSON quoting helpers
// every caller uses before splicing outside text into an event.
#include <functional>
#include <string>
#include <string_view>

namespace corvessa {

// Writes "ZV_EVENT " + json + "\n" to standard output as one whole line: the process-wide lock
// keeps lines from interleaving, and the write is looped until every byte is out.
void emitEventLine(std::string_view json);

// Writes any text as one whole line-group under the same lock (used for the other stdout lines
// such as "ZV_MIC " and the utility modes' documents).
void writeStandardOutput(std::string_view text);

// Diagnostic text on standard error, one whole line under its own lock.
void writeStandardError(std::string_view line);

// Tests inside one process capture what would go to standard output.
using ZVOutputSink = std::function<void(std::string_view)>;
void setStandardOutputSinkForTesting(ZVOutputSink sink);

// The text as a JSON string literal with its quotes; "\"\"" when it cannot be serialised.
std::string escapeJSONString(std::string_view text);
// The same, but "\"unknown\"" when it cannot be serialised.
std::string jsonStringLiteral(std::string_view text);

// Cuts text to at most maxCharacters Unicode characters without splitting one.
std::string prefixCharacters(std::string_view text, size_t maxCharacters);

}  // namespace corvessa
