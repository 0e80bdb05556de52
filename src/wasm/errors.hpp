#pragma once

#include <cstddef>
#include <string_view>

namespace kelvo_wasm {

// Why bytes are not a module of the binary format ("malformed").
enum class DecodeError {
  ModuleTooLarge,
  UnexpectedEnd,
  MagicHeaderNotDetected,
  UnknownBinaryVersion,
  MalformedSectionId,
  SectionOutOfOrder,
  SectionSizeMismatch,
  LengthOutOfBounds,
  IntegerTooLarge,
  IntegerRepresentationTooLong,
  MalformedUtf8,
  MalformedFunctionType,
  MalformedValueType,
  MalformedReferenceType,
  MalformedLimits,
  MalformedMutability,
  MalformedImportKind,
  MalformedExportKind,
  MalformedElementKind,
  MalformedElementSegment,
  MalformedDataSegment,
  MalformedBlockType,
  ZeroByteExpected,
  IllegalOpcode,
  EndOpcodeExpected,
  UnexpectedEndOfFunction,
  TooManyLocals,
  FunctionAndCodeCountMismatch,
  DataCountMismatch,
  DataCountRequired,
  DeadlineReached,  // not the module's fault: decoding ran out of time
};

// Why a well-formed module is not valid ("invalid").
enum class ValidationError {
  TypeMismatch,
  UnknownType,
  UnknownFunction,
  UnknownTable,
  UnknownMemory,
  UnknownGlobal,
  UnknownLocal,
  UnknownLabel,
  UnknownElemSegment,
  UnknownDataSegment,
  InvalidAlignment,
  InvalidLaneIndex,
  ConstantExpressionRequired,
  DuplicateExportName,
  MemorySizeTooLarge,
  LimitsMinAboveMax,
  MultipleMemories,
  MultipleTables,
  GlobalIsImmutable,
  UndeclaredFunctionReference,
  InvalidResultArity,
  InvalidStartFunction,
  ElseWithoutIf,
  FeatureDisabled,
  CodeMismatch,
  DeadlineReached,  // not the module's fault: validation ran out of time
};

// The fixed sentence shown to people.
std::string_view message(DecodeError error);
std::string_view message(ValidationError error);

// The variant's name, for debugging output.
std::string_view debug_name(DecodeError error);
std::string_view debug_name(ValidationError error);

// Offsets are byte positions in the module where the fault was seen.
struct DecodeFailure {
  DecodeError error;
  std::size_t offset;
};

struct ValidationFailure {
  ValidationError error;
  std::size_t offset;
  // Index of the function whose body is at fault, if any.
  std::size_t function = kNoFunction;

  static constexpr std::size_t kNoFunction = static_cast<std::size_t>(-1);
};

}  // namespace kelvo_wasm
