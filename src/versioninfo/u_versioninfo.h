#pragma once
// Reads the version record (Windows version resource layout) that the program carries: walks it
// once into its strings and translations and answers lookups by name.

#include <QByteArray>
#include <QResource>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clipwell {

class TVersionStringValue {
 public:
  TVersionStringValue(std::string value, std::int32_t language, std::int32_t code_page)
      : value(std::move(value)), language(language), code_page(code_page) {}
  std::string value;
  std::int32_t language;
  std::int32_t code_page;
};

class TVersionInfo {
 public:
  // The record of a module: the resource of type 16, identifier 1, under the module's resource
  // root (":/" for the program itself). Fails with "Unable to load version info resource".
  explicit TVersionInfo(const std::string& module = ":/");
  // A record from elsewhere, laid out the same way.
  static std::unique_ptr<TVersionInfo> from_record(QByteArray record);
  virtual ~TVersionInfo() = default;

  // Walks the record unless it has been walked; false when the walk fails.
  bool ParseRecord();
  // The value of the string of that name, letter case ignored; fails with "Key not found".
  std::string GetStringValue(std::string_view key);

  const std::vector<std::uint32_t>& translations() const { return m_translations; }

 private:
  struct TFromRecord {};
  TVersionInfo(QByteArray record, TFromRecord) : m_record(std::move(record)) {}
  struct THeader;
  THeader read_header(std::size_t& cursor) const;
  void read_string_tables(std::size_t& cursor, std::size_t rest);
  void read_translations(std::size_t& cursor, std::size_t rest);

  QByteArray m_record;  // read in place: no copy of the resource's data
  std::vector<std::pair<std::string, std::unique_ptr<TVersionStringValue>>> m_values;
  std::vector<std::uint32_t> m_translations;
  std::optional<std::size_t> m_fixed_information;  // set once walked
};

}  // namespace clipwell
