#include "wasm/errors.hpp"

#include <array>
#include <cstddef>

namespace kelvo_wasm {
namespace {

struct Entry {
  std::string_view name;
  std::string_view message;
};

// Indexed by the enumerator's value, in declaration order. Sentences follow the wording of the
// official test suite where it has one, which makes failures easy to match up.
constexpr std::array<Entry, 31> kDecodeEntries{{
    {"ModuleTooLarge", "module too large"},
    {"UnexpectedEnd", "unexpected end"},
    {"MagicHeaderNotDetected", "magic header not detected"},
    {"UnknownBinaryVersion", "unknown binary version"},
    {"MalformedSectionId", "malformed section id"},
    {"SectionOutOfOrder", "section out of order"},
    {"SectionSizeMismatch", "section size mismatch"},
    {"LengthOutOfBounds", "length out of bounds"},
    {"IntegerTooLarge", "integer too large"},
    {"IntegerRepresentationTooLong", "integer representation too long"},
    {"MalformedUtf8", "malformed UTF-8 encoding"},
    {"MalformedFunctionType", "malformed function type"},
    {"MalformedValueType", "malformed value type"},
    {"MalformedReferenceType", "malformed reference type"},
    {"MalformedLimits", "malformed limits flags"},
    {"MalformedMutability", "malformed mutability"},
    {"MalformedImportKind", "malformed import kind"},
    {"MalformedExportKind", "malformed export kind"},
    {"MalformedElementKind", "malformed element kind"},
    {"MalformedElementSegment", "malformed elements segment kind"},
    {"MalformedDataSegment", "malformed data segment kind"},
    {"MalformedBlockType", "malformed block type"},
    {"ZeroByteExpected", "zero byte expected"},
    {"IllegalOpcode", "illegal opcode"},
    {"EndOpcodeExpected", "END opcode expected"},
    {"UnexpectedEndOfFunction", "unexpected end of section or function"},
    {"TooManyLocals", "too many locals"},
    {"FunctionAndCodeCountMismatch", "function and code section have inconsistent lengths"},
    {"DataCountMismatch", "data count and data section have inconsistent lengths"},
    {"DataCountRequired", "data count section required"},
    {"DeadlineReached", "the deadline passed while decoding"},
}};

constexpr std::array<Entry, 26> kValidationEntries{{
    {"TypeMismatch", "type mismatch"},
    {"UnknownType", "unknown type"},
    {"UnknownFunction", "unknown function"},
    {"UnknownTable", "unknown table"},
    {"UnknownMemory", "unknown memory"},
    {"UnknownGlobal", "unknown global"},
    {"UnknownLocal", "unknown local"},
    {"UnknownLabel", "unknown label"},
    {"UnknownElemSegment", "unknown elem segment"},
    {"UnknownDataSegment", "unknown data segment"},
    {"InvalidAlignment", "alignment must not be larger than natural"},
    {"InvalidLaneIndex", "invalid lane index"},
    {"ConstantExpressionRequired", "constant expression required"},
    {"DuplicateExportName", "duplicate export name"},
    {"MemorySizeTooLarge", "memory size must be at most 65536 pages (4GiB)"},
    {"LimitsMinAboveMax", "size minimum must not be greater than maximum"},
    {"MultipleMemories", "multiple memories"},
    {"MultipleTables", "multiple tables"},
    {"GlobalIsImmutable", "global is immutable"},
    {"UndeclaredFunctionReference", "undeclared function reference"},
    {"InvalidResultArity", "invalid result arity"},
    {"InvalidStartFunction", "start function"},
    {"ElseWithoutIf", "else without a matching if"},
    {"FeatureDisabled", "the construct needs a feature that is not enabled"},
    {"CodeMismatch", "the code does not match the decoded module"},
    {"DeadlineReached", "the deadline passed while validating"},
}};

const Entry& entry(DecodeError error) { return kDecodeEntries.at(static_cast<std::size_t>(error)); }
const Entry& entry(ValidationError error) {
  return kValidationEntries.at(static_cast<std::size_t>(error));
}

}  // namespace

std::string_view message(DecodeError error) { return entry(error).message; }
std::string_view message(ValidationError error) { return entry(error).message; }
std::string_view debug_name(DecodeError error) { return entry(error).name; }
std::string_view debug_name(ValidationError error) { return entry(error).name; }

}  // namespace kelvo_wasm
