#include "agent_core/protocol/native_job_spec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_agent_core::protocol {
namespace {

constexpr std::string_view kDigest =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }

struct SpecParts {
  std::string version = json_string(kNativeJobSpecVersion);
  std::string tool = R"({"name":"ffmpeg","sha256":")" + std::string(kDigest) + R"("})";
  std::string argv = R"(["-i","{input}","{output}"])";
  std::string capture = R"("stdout")";
  std::string extra;  // appended inside the object
};

std::string spec_text(const SpecParts& p) {
  return R"({"schemaVersion":)" + p.version + R"(,"tool":)" + p.tool + R"(,"argv":)" + p.argv +
         R"(,"outputCapture":)" + p.capture + p.extra + "}";
}

SpecParts with_name(std::string name) {
  SpecParts p;
  p.tool = R"({"name":")" + name + R"(","sha256":")" + std::string(kDigest) + R"("})";
  return p;
}
SpecParts with_digest(std::string digest) {
  SpecParts p;
  p.tool = R"({"name":"ffmpeg","sha256":")" + digest + R"("})";
  return p;
}
SpecParts with_argv(std::string argv) {
  SpecParts p;
  p.argv = std::move(argv);
  return p;
}
SpecParts with_extra(std::string extra) {
  SpecParts p;
  p.extra = std::move(extra);
  return p;
}
SpecParts with_tool(std::string tool) {
  SpecParts p;
  p.tool = std::move(tool);
  return p;
}
SpecParts with_version(std::string version) {
  SpecParts p;
  p.version = std::move(version);
  return p;
}
SpecParts with_capture(std::string capture) {
  SpecParts p;
  p.capture = std::move(capture);
  return p;
}

std::string argv_of(std::size_t count, const std::string& item) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + json_string(item);
  return out + "]";
}

std::string file_capture(const std::string& path) { return R"({"file":")" + path + R"("})"; }

constexpr std::string_view kPass;
constexpr std::string_view kTooLarge = "the native job spec exceeds its size bound";
constexpr std::string_view kNotClosed =
    "the native job spec is not a closed kelvo.native-job-spec/1 record";
constexpr std::string_view kBadName = "the tool name is not a plain lowercase identifier";
constexpr std::string_view kBadDigest = "the tool digest is not a sha256: digest";
constexpr std::string_view kBadArgv = "the argv template is empty, oversized, or carries a NUL";
constexpr std::string_view kBadPlaceholder = "the only placeholders are {input} and {output}";
constexpr std::string_view kBadCapture =
    "the output capture is neither \"stdout\" nor a plain workdir-relative file";

std::string padded_to(std::size_t size) {
  std::string text = spec_text({});
  text.append(size - text.size(), ' ');
  return text;
}

TEST(NativeJobSpec, AcceptanceCheck) {
  struct Row {
    std::string_view what;
    std::string text;
    std::string_view message;  // empty: accepted
  };
  const std::string hex64(64, 'a');
  const Row rows[] = {
      {"baseline", spec_text({}), kPass},
      {"keys in another order with whitespace",
       R"( { "outputCapture" : "stdout", "argv" : [ "{input}" ] ,
            "tool" : { "sha256" : ")" +
           std::string(kDigest) + R"(", "name" : "ffmpeg" }, "schemaVersion" : ")" +
           std::string(kNativeJobSpecVersion) + "\" }\n",
       kPass},
      {"exactly the size bound", padded_to(65536), kPass},
      {"one byte past the size bound", padded_to(65537), kTooLarge},
      {"oversized text that is not even JSON", std::string(65537, '{'), kTooLarge},
      {"fifth key", spec_text(with_extra(R"(,"env":{})")), kNotClosed},
      {"third key in tool",
       spec_text(with_tool(R"({"name":"ffmpeg","sha256":")" + std::string(kDigest) +
                           R"(","path":"/bin/x"})")),
       kNotClosed},
      {"missing argv",
       R"({"schemaVersion":"kelvo.native-job-spec/1","tool":{"name":"a","sha256":")" +
           std::string(kDigest) + R"("},"outputCapture":"stdout"})",
       kNotClosed},
      {"another version", spec_text(with_version(R"("kelvo.native-job-spec/2")")), kNotClosed},
      {"trailing characters", spec_text({}) + " x", kNotClosed},
      {"argv item of the wrong type", spec_text(with_argv("[1]")), kNotClosed},
      {"capture null", spec_text(with_capture("null")), kNotClosed},
      {"capture number", spec_text(with_capture("1")), kNotClosed},
      {"capture array", spec_text(with_capture(R"(["stdout"])")), kNotClosed},
      {"capture object without file", spec_text(with_capture(R"({"path":"out"})")), kNotClosed},
      {"capture object with file twice", spec_text(with_capture(R"({"file":"a","file":"b"})")),
       kNotClosed},
      {"one-letter tool name", spec_text(with_name("a")), kPass},
      {"digit-led name with dots, underscores, hyphens", spec_text(with_name("7z.x_y-z")), kPass},
      {"name of 64 bytes", spec_text(with_name(std::string(64, 'n'))), kPass},
      {"name of 65 bytes", spec_text(with_name(std::string(65, 'n'))), kBadName},
      {"empty name", spec_text(with_name("")), kBadName},
      {"upper-case letter in name", spec_text(with_name("FFmpeg")), kBadName},
      {"space in name", spec_text(with_name("ff mpeg")), kBadName},
      {"leading dot", spec_text(with_name(".ffmpeg")), kBadName},
      {"leading hyphen", spec_text(with_name("-ffmpeg")), kBadName},
      {"slash in name", spec_text(with_name("bin/ffmpeg")), kBadName},
      {"upper-case hex digest", spec_text(with_digest("sha256:" + std::string(64, 'A'))), kPass},
      {"63 digits", spec_text(with_digest("sha256:" + std::string(63, 'a'))), kBadDigest},
      {"65 digits", spec_text(with_digest("sha256:" + std::string(65, 'a'))), kBadDigest},
      {"upper-case prefix", spec_text(with_digest("SHA256:" + hex64)), kBadDigest},
      {"non-hex digit", spec_text(with_digest("sha256:" + std::string(63, 'a') + "g")), kBadDigest},
      {"empty argv", spec_text(with_argv("[]")), kBadArgv},
      {"64 items", spec_text(with_argv(argv_of(64, "x"))), kPass},
      {"65 items", spec_text(with_argv(argv_of(65, "x"))), kBadArgv},
      {"empty item", spec_text(with_argv(R"(["-i",""])")), kBadArgv},
      {"item of 4096 bytes", spec_text(with_argv(argv_of(1, std::string(4096, 'x')))), kPass},
      {"item of 4097 bytes", spec_text(with_argv(argv_of(1, std::string(4097, 'x')))), kBadArgv},
      {"NUL in an item", spec_text(with_argv(R"(["a\u0000b"])")), kBadArgv},
      {"placeholders inside other text",
       spec_text(with_argv(R"(["--in={input}.txt","o={output}"])")), kPass},
      {"lone closing brace", spec_text(with_argv(R"(["a}b"])")), kPass},
      {"unknown placeholder", spec_text(with_argv(R"(["{inputs}"])")), kBadPlaceholder},
      {"empty braces", spec_text(with_argv(R"(["{}"])")), kBadPlaceholder},
      {"unclosed brace", spec_text(with_argv(R"(["{input"])")), kBadPlaceholder},
      {"doubled braces", spec_text(with_argv(R"(["{{input}}"])")), kBadPlaceholder},
      {"placeholder fault before a later length fault", spec_text(with_argv(R"(["{x}",""])")),
       kBadPlaceholder},
      {"length fault before a later placeholder fault", spec_text(with_argv(R"(["","{x}"])")),
       kBadArgv},
      {"empty capture text", spec_text(with_capture(R"("")")), kBadCapture},
      {"capture text other than stdout", spec_text(with_capture(R"("stderr")")), kBadCapture},
      {"plain relative file", spec_text(with_capture(file_capture("out/result.bin"))), kPass},
      {"file object with a further key",
       spec_text(with_capture(R"({"file":"out.bin","mode":"0600"})")), kPass},
      {"file of 255 bytes", spec_text(with_capture(file_capture(std::string(255, 'f')))), kPass},
      {"file of 256 bytes", spec_text(with_capture(file_capture(std::string(256, 'f')))),
       kBadCapture},
      {"empty file path", spec_text(with_capture(file_capture(""))), kBadCapture},
      {"absolute path", spec_text(with_capture(file_capture("/tmp/out"))), kBadCapture},
      {"parent component", spec_text(with_capture(file_capture("a/../b"))), kBadCapture},
      {"dot component", spec_text(with_capture(file_capture("./b"))), kBadCapture},
      {"lone dot-dot", spec_text(with_capture(file_capture(".."))), kBadCapture},
      {"two slashes in a row", spec_text(with_capture(file_capture("a//b"))), kBadCapture},
      {"final slash", spec_text(with_capture(file_capture("a/"))), kBadCapture},
      {"backslash", spec_text(with_capture(file_capture(R"(a\\b)"))), kBadCapture},
      {"NUL in the path", spec_text(with_capture(file_capture(R"(a\u0000b)"))), kBadCapture},
  };
  for (const Row& row : rows) {
    auto spec = parse_native_job_spec(row.text);
    if (row.message.empty()) {
      EXPECT_TRUE(spec.has_value()) << row.what << ": " << message(spec.error());
    } else {
      ASSERT_FALSE(spec.has_value()) << row.what;
      EXPECT_EQ(message(spec.error()), row.message) << row.what;
    }
  }
}

TEST(NativeJobSpec, WritesBothCaptureShapesAndReadsThemBack) {
  NativeJobSpec spec;
  spec.tool = {"ffmpeg", std::string(kDigest)};
  spec.argv = {"-i", "{input}", "{output}"};
  const std::string standard = json::write(spec);
  EXPECT_EQ(standard, spec_text({}));
  auto standard_back = parse_native_job_spec(standard);
  ASSERT_TRUE(standard_back.has_value());
  EXPECT_EQ(*standard_back, spec);

  spec.output_capture = NativeOutputFile{"out/result.bin"};
  const std::string to_file = json::write(spec);
  EXPECT_EQ(to_file, spec_text(with_capture(file_capture("out/result.bin"))));
  auto file_back = parse_native_job_spec(to_file);
  ASSERT_TRUE(file_back.has_value());
  EXPECT_EQ(*file_back, spec);
}

TEST(NativeJobSpec, CaptureOfNoShapeNamesTheUntaggedUnion) {
  auto read = json::read<NativeJobSpec>(spec_text(with_capture("[]")));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().path, "outputCapture");
  EXPECT_NE(read.error().message.find(
                "data did not match any variant of untagged enum NativeOutputCapture"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
