// Signing one request: header signing of a GetObject and a presigned link with overrides.

#include <benchmark/benchmark.h>

#include "s3/endpoint.hpp"
#include "s3/signer.hpp"

namespace {

using namespace quelt::s3;

// Times two ways of signing a request, one through its headers and one through its query, with
// fixed credentials and a fixed instant so that every iteration signs the same input. The signer
// and the parsed endpoint are made once, outside the loops. The target and the request are rebuilt
// in each iteration, because signing works on the request in place, so their cost is part of the
// result.
const Credentials kCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1714566600)};

void BM_SignGetObject(benchmark::State& state) {
  const Signer signer(kCredentials, "eu-central-1");
  const auto endpoint = *parse_endpoint_url("https://s3.example.com");
  for (auto _ : state) {
    const Target t = make_target(endpoint, false, "media-store", "photos/2024 summer/IMG_0001 (1).jpg", {});
    SigningRequest r{"GET", t.path, {}, {{"Host", t.host_header}, {"Range", "bytes=0-1048575"}}};
    signer.sign(r, kNow);
    benchmark::DoNotOptimize(r.headers.back().value.data());
  }
}
BENCHMARK(BM_SignGetObject);

void BM_PresignGetObject(benchmark::State& state) {
  const Signer signer(kCredentials, "eu-central-1");
  const auto endpoint = *parse_endpoint_url("https://s3.example.com");
  for (auto _ : state) {
    const Target t = make_target(endpoint, false, "media-store", "docs/r\xc3\xa9sum\xc3\xa9.pdf", {});
    SigningRequest r{"GET",
                     t.path,
                     {{"response-content-disposition", "inline"}, {"response-content-type", "application/pdf"}},
                     {{"host", t.host_header}}};
    signer.presign(r, kNow, std::chrono::seconds(3600));
    // Encoding the query is timed as well.
    benchmark::DoNotOptimize(encode_query(r.query));
  }
}
BENCHMARK(BM_PresignGetObject);

}  // namespace
