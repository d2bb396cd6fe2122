/*
 * Fixes the JSON contract of the environment, policy and approval records: defaults for absent
 * keys, the canonical text, the looser forms accepted on input, and the exact wording of failures.
 * Most cases pass text through the `decode_ok` and `decode_error` helpers, whose messages carry no
 * position, while `read_text` is used where the text reader itself matters, such as for repeated
 * keys. Writing is checked with `to_compact`, so the order of keys in the output is part of what
 * these tests hold fixed.
 */
#include "protocol/environment.hpp"

#include "protocol/decode_support.hpp"

namespace json = tavrin::json;
using namespace tavrin::protocol;

using namespace tavrin::protocol::decode_support;

namespace {

TEST(EnvironmentSpecJson, EmptyObjectIsTheDefaultAndWritesAllFiveKeys) {
    auto spec = decode_ok<EnvironmentSpec>("{}");
    EXPECT_EQ(spec, EnvironmentSpec{});
    EXPECT_EQ(spec.inherit, EnvironmentInherit::SafeDefaults);
    // Empty containers are written out, not left out, so a reader of the output finds the same
    // five keys whatever the spec holds.
    EXPECT_EQ(json::to_compact(spec),
              R"({"inherit":"safe_defaults","set":{},"unset":[],"allowlist":[],"secret_references":[]})");
}

TEST(EnvironmentSpecJson, CanonicalTextRoundTripsInEveryForm) {
    // The text is already canonical, with fields in written order and `set` sorted, so it must
    // come back byte for byte. The repeated "Z" shows that `unset` is an ordered list which keeps
    // duplicates.
    const std::string text =
        R"({"inherit":"allowlist","set":{"A":"1","B":"x\"y"},"unset":["Z","Z"],"allowlist":["PATH"],)"
        R"("secret_references":[{"kind":"environment_variable","name":"K"},{"kind":"os_keyring_entry","name":"R"},)"
        R"({"kind":"external_provider","name":"P"}]})";
    auto from_text = json::read_text<EnvironmentSpec>(text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().message;
    EXPECT_EQ(json::to_compact(*from_text), text);
    auto from_value = decode_ok<EnvironmentSpec>(text);
    EXPECT_EQ(from_value, *from_text);
    // This comparison is of JSON values and ignores key order; the byte order is covered by the
    // `to_compact` check above.
    EXPECT_EQ(json::to_value(from_value), nlohmann::json::parse(text));
    ASSERT_EQ(from_value.secret_references.size(), 3u);
    EXPECT_EQ(from_value.secret_references[1].kind(), SecretReferenceKind::OsKeyringEntry);
    EXPECT_EQ(from_value.secret_references[2].name(), "P");
}

TEST(EnvironmentSpecJson, NormalisingCases) {
    // `set` comes out in key order; references accept any key order and ignore extras.
    auto spec = json::read_text<EnvironmentSpec>(
        R"({"set":{"B":"2","A":"1"},"secret_references":[{"name":"K","kind":"os_keyring_entry","extra":1}]})");
    ASSERT_TRUE(spec.has_value()) << spec.error().message;
    EXPECT_EQ(json::to_compact(*spec),
              R"({"inherit":"safe_defaults","set":{"A":"1","B":"2"},"unset":[],"allowlist":[],)"
              R"("secret_references":[{"kind":"os_keyring_entry","name":"K"}]})");
    // Array forms: a short record array takes the defaults, a reference array is tag then name.
    auto arr = decode_ok<EnvironmentSpec>(R"(["allowlist", {}, [], [], [["external_provider", "V"]]])");
    EXPECT_EQ(arr.inherit, EnvironmentInherit::Allowlist);
    ASSERT_EQ(arr.secret_references.size(), 1u);
    EXPECT_EQ(arr.secret_references[0], SecretReference(ExternalProviderSecret{"V"}));
    EXPECT_EQ(decode_ok<EnvironmentSpec>(R"(["none"])").inherit, EnvironmentInherit::None);
    // `make` picks the alternative from a run-time kind and must give the same reference as
    // building that alternative directly.
    EXPECT_EQ(SecretReference::make(SecretReferenceKind::EnvironmentVariable, "T"),
              SecretReference(EnvironmentVariableSecret{"T"}));
}

TEST(EnvironmentSpecJson, FailureTexts) {
    // Each row pairs an input with its full message. Null is refused for the fields tried here,
    // although leaving such a field out gives its default. A sixth array element is one too many
    // for the five fields. In `["os_keyring_entry"]` the tag has already been taken off, so the
    // reported length is 0: it counts what is left for the variant's one field.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"inherit":null})", "invalid type: null, expected string or map"},
        {R"({"inherit":"all"})", "unknown variant `all`, expected one of `none`, `safe_defaults`, `allowlist`"},
        {R"({"set":{"A":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"set":null})", "invalid type: null, expected a map"},
        {R"({"unset":null})", "invalid type: null, expected a sequence"},
        {R"({"inherit":"none","path":[]})",
         "unknown field `path`, expected one of `inherit`, `set`, `unset`, `allowlist`, `secret_references`"},
        {R"(["none",{},[],[],[],1])", "invalid length 6, expected fewer elements in array"},
        {R"({"secret_references":["K"]})",
         "invalid type: string \"K\", expected internally tagged enum SecretReference"},
        {R"({"secret_references":[null]})", "invalid type: null, expected internally tagged enum SecretReference"},
        {R"({"secret_references":[{"kind":"vault","name":"K"}]})",
         "unknown variant `vault`, expected one of `environment_variable`, `os_keyring_entry`, `external_provider`"},
        {R"({"secret_references":[{"name":"K"}]})", "missing field `kind`"},
        {R"({"secret_references":[{"kind":"os_keyring_entry"}]})", "missing field `name`"},
        {R"({"secret_references":[{"kind":1,"name":"K"}]})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"secret_references":[{"kind":"os_keyring_entry","name":2}]})",
         "invalid type: integer `2`, expected a string"},
        {R"({"secret_references":[[]]})", "missing field `kind`"},
        {R"({"secret_references":[["os_keyring_entry"]]})",
         "invalid length 0, expected struct variant SecretReference::OsKeyringEntry with 1 element"},
    };
    // The input is streamed after the check because many rows share similar messages, and it tells
    // which row failed.
    for (const auto& [text, message] : cases) EXPECT_EQ(decode_error<EnvironmentSpec>(text), message) << text;
}

TEST(EnvironmentSpecJson, RepeatedTagInTextIsRefused) {
    // This needs the text reader, since a parsed JSON object holds one value per key and the
    // repetition would be gone. Column 44 is the closing quote of the second "kind", so the repeat
    // is refused by its key, even though both values are equal.
    auto r = json::read_text<SecretReference>(R"({"kind":"os_keyring_entry","name":"K","kind":"os_keyring_entry"})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "duplicate field `kind` at line 1 column 44");
}

TEST(PolicyContextJson, DefaultsRoundTripAndFailures) {
    auto p = decode_ok<PolicyContext>("{}");
    EXPECT_EQ(p, PolicyContext{});
    EXPECT_EQ(json::to_compact(p),
              R"({"allowed_workspace_roots":[],"network_required":false,"elevated":false,"metadata":{}})");

    const std::string text =
        R"({"allowed_workspace_roots":["/w","/x"],"network_required":true,"elevated":true,"metadata":{"a":[1,2.5,null],"b":{"z":1,"y":"s"}}})";
    auto from_text = json::read_text<PolicyContext>(text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().message;
    // The fields keep their written order, but the keys inside `metadata` come out sorted: "z"
    // before "y" on input becomes "y" before "z". For that reason the output is compared with its
    // own literal and not with `text`.
    EXPECT_EQ(
        json::to_compact(*from_text),
        R"({"allowed_workspace_roots":["/w","/x"],"network_required":true,"elevated":true,"metadata":{"a":[1,2.5,null],"b":{"y":"s","z":1}}})");
    EXPECT_EQ(json::to_value(*from_text), nlohmann::json::parse(text));

    EXPECT_EQ(decode_error<PolicyContext>(R"({"network":true})"),
              "unknown field `network`, expected one of `allowed_workspace_roots`, `network_required`, `elevated`, "
              "`metadata`");
    EXPECT_EQ(decode_error<PolicyContext>(R"({"metadata":null})"), "invalid type: null, expected a map");
    EXPECT_EQ(decode_error<PolicyContext>(R"({"metadata":[]})"), "invalid type: sequence, expected a map");
    // Elements of the roots list are described as a path string, not as a plain string as in the
    // environment lists.
    EXPECT_EQ(decode_error<PolicyContext>(R"({"allowed_workspace_roots":[1]})"),
              "invalid type: integer `1`, expected path string");
    EXPECT_EQ(decode_error<PolicyContext>(R"({"elevated":null})"), "invalid type: null, expected a boolean");
    EXPECT_EQ(decode_error<PolicyContext>(R"([[],false,false,{},1])"),
              "invalid length 5, expected fewer elements in array");

    PolicyContext bad;
    // The byte 0xff cannot occur in UTF-8, so this path has no JSON string form. `try_to_compact`
    // reports that as an error result, which is why it is used here in place of `to_compact`.
    bad.allowed_workspace_roots.emplace_back(std::string("/w\xff"));
    auto written = json::try_to_compact(bad);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
}

TEST(ApprovalContextJson, DefaultsDifferAndNotesAreWrittenAsNull) {
    // Four ways of giving no notes. The array "[false]" fills just the first field by position,
    // and the rest take their defaults. Tavrin's own approval defaults to true, so an empty record
    // still asks for it.
    for (std::string_view text : {"{}", R"({"notes":null})", "[]", "[false]"}) {
        auto a = decode_ok<ApprovalContext>(text);
        EXPECT_FALSE(a.harness_approved) << text;
        EXPECT_TRUE(a.tavrin_approval_required) << text;
        EXPECT_FALSE(a.notes.has_value()) << text;
    }
    // Absent notes are written as an explicit null, which the loop above shows is read back as no
    // notes.
    EXPECT_EQ(json::to_compact(ApprovalContext{}),
              R"({"harness_approved":false,"tavrin_approval_required":true,"notes":null})");
    const std::string text = R"({"harness_approved":true,"tavrin_approval_required":false,"notes":"ok by me"})";
    auto a = json::read_text<ApprovalContext>(text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(json::to_compact(*a), text);
    EXPECT_EQ(decode_error<ApprovalContext>(R"({"approved":true})"),
              "unknown field `approved`, expected one of `harness_approved`, `tavrin_approval_required`, `notes`");
    EXPECT_EQ(decode_error<ApprovalContext>(R"({"harness_approved":null})"), "invalid type: null, expected a boolean");
    EXPECT_EQ(decode_error<ApprovalContext>(R"([true,true,null,1])"),
              "invalid length 4, expected fewer elements in array");
}

TEST(EnvironmentPolicyTest, RestrictiveDefault) {
    auto p = EnvironmentPolicy::restrictive_default();
    // `ElementsAre` compares the order as well as the names, so adding, removing or moving a name
    // in the default list has to be matched here.
    EXPECT_THAT(p.allowed_names,
                ::testing::ElementsAre("PATH", "HOME", "USER", "LANG", "TERM", "TMPDIR", "TMP", "TEMP"));
    EXPECT_TRUE(p.extra_entries.empty());
    EXPECT_TRUE(p.restricted);
}

}  // namespace
