// Reading and writing a 1 MiB document, side by side with nlohmann-json on
// the same text.  The document is shaped like the Agent's game list: an
// array of records with strings, numbers, booleans and small nested parts.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "json/Reader.h"
#include "json/Writer.h"

namespace {

// Measures parsing and writing of one generated document, with the project's JSON code and with
// nlohmann-json. MakeDocument adds records until the written text reaches the target size,
// DocumentText keeps that text for the whole run, and the read benchmarks parse it while the write
// benchmarks parse it once before timing and then serialize the result in each pass. Building the
// document is never timed, because each benchmark asks for the text ahead of its loop.
json::Object MakeDocument(size_t targetBytes) {
  json::Object document;
  json::Array& games = document["games"].ConvertTo<json::Array>();
  std::string text;
  // The condition sees the text of the last measurement, not the current size, so the document can
  // pass the target by up to 64 records.
  for (int i = 0; text.size() < targetBytes; ++i) {
    json::Object game;
    game["uid"] = json::String("game_" + std::to_string(i));
    game["name"] = json::String("A \"quoted\" title\twith escapes number " + std::to_string(i));
    // The remainder is taken first, as an int, and then divided as a double: i = 250 gives 50 /
    // 100.0 = 0.5.
    game["progress"] = json::Number(i % 100 / 100.0);
    // The double factor keeps this out of int arithmetic, which would overflow from i = 2048 on.
    game["bytesTotal"] = json::Number(1048576.0 * i);
    game["installed"] = json::Boolean(i % 2 == 0);
    game["error"] = json::Null();
    json::Array& languages = game["languages"].ConvertTo<json::Array>();
    for (const char* language : {"en_US", "de_DE", "fr_FR", "ja_JP"}) {
      languages.Insert(json::String(language));
    }
    json::Object& session = game["session"].ConvertTo<json::Object>();
    session["id"] = json::Number(i * 7.0);
    session["path"] = json::String("/Applications/Corvane/Games/game_" + std::to_string(i));
    games.Insert(game);
    // Measuring means writing the whole document again, so it is done only after records 0, 64,
    // 128 and so on; the loop therefore ends with 1, 65, 129... records.
    if (i % 64 == 0) {
      text.clear();
      json::Writer::Write(document, text);
    }
  }
  return document;
}

const std::string& DocumentText() {
  static const std::string text = [] {
    std::string out;
    json::Writer::Write(MakeDocument(1 << 20), out);
    return out;
  }();
  return text;
}

void BM_ReadKob(benchmark::State& state) {
  const std::string& text = DocumentText();
  for (auto _ : state) {
    // A new document per pass keeps earlier contents out of the parse; its destruction is part of
    // the measured time.
    json::Object document;
    json::Reader::Read(document, text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadNlohmann(benchmark::State& state) {
  const std::string& text = DocumentText();
  for (auto _ : state) {
    // ordered_json keeps members in the order of the text.
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// nlohmann's default type keeps members sorted in a map instead.
void BM_ReadNlohmannSorted(benchmark::State& state) {
  const std::string& text = DocumentText();
  for (auto _ : state) {
    nlohmann::json document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_WriteKob(benchmark::State& state) {
  json::Object document;
  json::Reader::Read(document, DocumentText());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    json::Writer::Write(document, out);
    // Each writer's rate is based on the length of its own output, as the two layouts need not be
    // equally long.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_WriteNlohmann(benchmark::State& state) {
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(DocumentText());
  size_t bytes = 0;
  for (auto _ : state) {
    // Indents by one tab per nesting level.
    std::string out = document.dump(1, '\t');
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ReadKob)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNlohmannSorted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteKob)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
