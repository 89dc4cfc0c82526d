#pragma once
// Writing values as JSON from the same declarations they are read from (args.hpp): a record's
// fields in declaration order under their keys, an enumeration as its wire string.
//
//   struct RecordingFile { std::string file_name; std::uint64_t file_size; };
//   ORVIA_JSON_RECORD(RecordingFile, file_name, file_size)
//   nlohmann::ordered_json out = write_value(file);   // {"fileName": "...", "fileSize": 12}
//
// An empty std::optional is written as null, or left out where the field says Presence::Omitted.
// Types of your own (besides records and enumerations) get a specialisation of ValueWriter.

#include "platform/json/args.hpp"

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvia::json {

using Written = nlohmann::ordered_json;

template <class T, class Enable = void>
struct ValueWriter;

template <class T>
Written write_value(const T& value) {
    return ValueWriter<T>::write(value);
}

template <>
struct ValueWriter<bool> {
    static Written write(bool value) { return value; }
};

template <>
struct ValueWriter<std::string> {
    static Written write(const std::string& value) { return value; }
};

template <detail::Integer T>
struct ValueWriter<T> {
    static Written write(T value) { return value; }
};

template <std::floating_point T>
struct ValueWriter<T> {
    static Written write(T value) { return value; }
};

template <>
struct ValueWriter<nlohmann::json> {
    static Written write(const nlohmann::json& value) { return Written::parse(value.dump()); }
};

template <>
struct ValueWriter<Written> {
    static Written write(const Written& value) { return value; }
};

template <class T>
struct ValueWriter<std::optional<T>> {
    static Written write(const std::optional<T>& value) {
        if (!value) return nullptr;
        return ValueWriter<T>::write(*value);
    }
};

template <class T>
struct ValueWriter<std::vector<T>> {
    static Written write(const std::vector<T>& values) {
        Written out = Written::array();
        for (const auto& value : values) out.push_back(ValueWriter<T>::write(value));
        return out;
    }
};

template <class T>
struct ValueWriter<std::map<std::string, T>> {
    static Written write(const std::map<std::string, T>& values) {
        Written out = Written::object();
        for (const auto& [key, value] : values) out[key] = ValueWriter<T>::write(value);
        return out;
    }
};

template <Enumerated T>
struct ValueWriter<T> {
    static Written write(T value) { return std::string(wire_name_of(value)); }
};

template <Described T>
struct ValueWriter<T> {
    static Written write(const T& record) {
        Written out = Written::object();
        const auto description = orvia_json_fields(std::type_identity<T>{});
        std::apply(
            [&](const auto&... fields) {
                [[maybe_unused]] auto one = [&](const auto& field) {
                    using V = typename std::remove_cvref_t<decltype(field)>::value_type;
                    const V& value = record.*(field.member);
                    if constexpr (detail::is_optional_v<V>) {
                        if (!value && field.presence == Presence::Omitted) return;
                    }
                    out[field.key()] = ValueWriter<V>::write(value);
                };
                (one(fields), ...);
            },
            description.fields);
        return out;
    }
};

}  // namespace orvia::json
