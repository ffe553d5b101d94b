// Rendering the user JSON object: a profile with its identity fields, a few additional properties
// and 20 consent entries (10 categories and features, 10 vendors, half of each accepted), as a
// sibling module renders it for every hit it builds. A second case renders the same profile
// with an external consent beside it, and a third measures the accepted-category pass alone.
#include <qvcore/data/QVUser.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

void fillProfile(QVUser& user) {
  user.setID(std::string("5B0A8E1C-3D2F-4A6B-9C7D-1E2F3A4B5C6D"));
  user.setEmail(std::string("someone@example.com"));
  user.setEmail_md5(std::string("0F1E2D3C4B5A69788796A5B4C3D2E1F0"));
  user.setFirstName(std::string("Ada"));
  user.setCity(std::string("London"));
  user.setCountry(std::string("UK"));
  user.addAdditionalProperty_withStringValue("channel", std::string("kiosk"));
  user.addAdditionalProperty_withBoolValue("returning", true);

  QVDictionary consent = QVDictionary::object();
  for (int i = 0; i < 5; ++i) {
    consent["PRIVACY_CAT_" + std::to_string(i)] = i % 2 ? "true" : "0";
    consent["PRIVACY_FEAT_" + std::to_string(i)] = i % 2 ? "1" : "false";
    consent["PRIVACY_VEN_" + std::to_string(i)] = i % 2 ? "1" : "0";
    consent["acm_" + std::to_string(100 + i)] = i % 2 ? "true" : "FALSE";
  }
  user.setFullConsent(consent);
}

void BM_UserJsonObject_20ConsentEntries(benchmark::State& state) {
  QVUser user;
  fillProfile(user);
  for (auto _ : state) {
    QVDictionary json = user.getJsonObject();
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_UserJsonObject_20ConsentEntries);

void BM_UserJsonObject_20ConsentEntriesAndExternalConsent(benchmark::State& state) {
  QVUser user;
  fillProfile(user);
  user.setExternalConsent(QVDictionary{{"tcf", {{"version", 2}, {"string", "CPXxRfAPXxRfAAfKABENB-CgAAAAAAAAAAYgAAAAAAAA"}}}});
  for (auto _ : state) {
    QVDictionary json = user.getJsonObject();
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_UserJsonObject_20ConsentEntriesAndExternalConsent);

void BM_AcceptedCategoriesNoPrefix_10Entries(benchmark::State& state) {
  QVUser user;
  fillProfile(user);
  const QVDictionary& categories = user.consent_categories();
  for (auto _ : state) {
    QVDictionary accepted = QVUser::getAcceptedCategoriesNoPrefix(categories);
    benchmark::DoNotOptimize(accepted);
  }
}
BENCHMARK(BM_AcceptedCategoriesNoPrefix_10Entries);

}  // namespace

BENCHMARK_MAIN();
