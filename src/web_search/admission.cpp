#include "web_search/admission.h"

#include "jsonio/record.h"
#include "jsonio/value_reader.h"

namespace web_search {

namespace {

const jsonio::Record<WebSearchSource>& source_record() {
  static const jsonio::Record<WebSearchSource> kRecord("WebSearchSource", {
                                                                              jsonio::required("url", &WebSearchSource::url),
                                                                              jsonio::required("title", &WebSearchSource::title),
                                                                          });
  return kRecord;
}

const jsonio::Record<WebSearchAdmission>& admission_record() {
  static const jsonio::Record<WebSearchAdmission> kRecord(
      "WebSearchAdmission", {
                                jsonio::optional("query", &WebSearchAdmission::query),
                                jsonio::optional("requests", &WebSearchAdmission::requests),
                                jsonio::optional("results", &WebSearchAdmission::results),
                                jsonio::optional("include_sources", &WebSearchAdmission::include_sources),
                            });
  return kRecord;
}

}  // namespace

void read_into(jsonio::Reader& r, WebSearchSource& out) { source_record().read(r, out, jsonio::Source::value); }

void read_into(jsonio::Reader& r, WebSearchAdmission& out) {
  admission_record().read(r, out, jsonio::Source::value);
}

jsonio::Result<std::optional<WebSearchAdmission>> read_web_search(const boost::json::value& value) {
  return jsonio::read_value<std::optional<WebSearchAdmission>>(
      value, [](jsonio::Reader& r, std::optional<WebSearchAdmission>& out) { jsonio::read_into(r, out); });
}

}  // namespace web_search
