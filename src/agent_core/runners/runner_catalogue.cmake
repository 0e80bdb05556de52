# Embeds each built-in runner's manifest and source text in the build, with the two digests that
# certify it. The sources are configure dependencies, so an edited runner re-derives its digests.

set(_kelvo_runner_rows
  "sha256_manifest|kelvo.sha256-manifest|1.0.1|none|none|opaque-bytes|sha256-manifest-json|sha256_manifest_runner.cpp|"
  "wasm_batch|kelvo.wasm-batch|1.0.0|none|none|module-and-opaque-bytes|wasm-batch-output-bytes|wasm_batch_runner.cpp|{\"name\":\"kelvo-wasm\",\"version\":\"1.0.0\",\"features\":[\"fuel\",\"epoch-deadline\",\"memory-limit\"]}"
  "native_batch|kelvo.native-batch|1.0.0|none|job-workdir-only|spec-and-opaque-bytes|native-batch-output-bytes|native_batch_runner.cpp|{\"name\":\"posix-exec\",\"version\":\"1.0.0\",\"features\":[\"fexecve\",\"process-group\",\"resolve-beneath\"]}"
  "llm_generate|kelvo.llm-generate|1.2.0|loopback-preview|model-cache-only|llm-prompt-json|llm-result-json|llm_generate_runner.cpp|{\"tool\":\"a local model server started for the job\",\"pinning\":\"the model file is pinned by its sha256 digest\",\"rpc\":\"layer ranges are served to the coordinator over loopback\",\"expertPlacement\":\"placement hints are advisory\",\"modelKind\":\"chat models only\"}"
  "llm_engine_generate|kelvo.llm-engine-generate|1.0.0|loopback-preview|none|llm-prompt-json|llm-engine-result-json|llm_engine_runner.cpp|{\"tool\":\"the owner's local engine\",\"pinning\":\"the engine model is named by engine class and key\",\"transport\":\"loopback http\",\"weights\":\"the engine's own weights are never read\",\"consent\":\"the owner's engine serving switch\"}"
  "collection_embed|kelvo.collection-embed|1.0.0|loopback-preview|model-cache-and-collection-shards|collection-shard-spec-json|collection-shard-result-json|collection_embed_runner.cpp|{\"tool\":\"a local embedding server started for the job\",\"pinning\":\"model and chunker are pinned by digest\",\"mode\":\"one shard per job\",\"chunker\":\"a certified webassembly module\",\"custody\":\"shards are kept under the node's custody\",\"failure\":\"a failed shard is reported, never partly kept\"}"
  "embed_serve|kelvo.embed-serve|1.0.0|loopback-preview|model-cache|embed-request-json|embed-result-json|embed_serve_runner.cpp|{\"tool\":\"a local embedding server started for the job\",\"pinning\":\"the model file is pinned by its sha256 digest\",\"mode\":\"one request per job\",\"placement\":\"one machine, never split\",\"request\":\"a bounded embedding request document\",\"result\":\"vectors as little-endian float32\",\"failure\":\"a failed request is reported whole\"}"
)

set(_kelvo_runner_text "// Generated when the build is configured; do not edit.\n")
set(_kelvo_runner_deps "")
foreach(_row IN LISTS _kelvo_runner_rows)
  string(REPLACE "|" ";" _f "${_row}")
  list(GET _f 0 _ident)
  list(GET _f 1 _id)
  list(GET _f 2 _version)
  list(GET _f 3 _network)
  list(GET _f 4 _host_fs)
  list(GET _f 5 _input)
  list(GET _f 6 _output)
  list(GET _f 7 _source)
  list(LENGTH _f _count)
  set(_engine "")
  if(_count GREATER 8)
    list(SUBLIST _f 8 -1 _engine_parts)
    list(JOIN _engine_parts ";" _engine)
  endif()
  set(_source_file "${CMAKE_CURRENT_LIST_DIR}/${_source}")
  list(APPEND _kelvo_runner_deps "${_source_file}")
  file(SHA256 "${_source_file}" _source_sha)
  set(_manifest "{\"schemaVersion\":\"kelvo.builtin-runner/1\",\"runnerId\":\"${_id}\",\"version\":\"${_version}\",\"runtime\":\"native-approved\",\"networkAccess\":\"${_network}\",\"secretAccess\":\"none\",\"hostFilesystemAccess\":\"${_host_fs}\",\"input\":\"${_input}\",\"output\":\"${_output}\"")
  if(NOT _engine STREQUAL "")
    string(APPEND _manifest ",\"engine\":${_engine}")
  endif()
  string(APPEND _manifest ",\"implementation\":{\"language\":\"C++\",\"sourcePath\":\"src/agent_core/runners/${_source}\",\"sourceSha256\":\"sha256:${_source_sha}\"}}")
  string(SHA256 _manifest_sha "${_manifest}")
  string(REPLACE "\\" "\\\\" _manifest_literal "${_manifest}")
  string(REPLACE "\"" "\\\"" _manifest_literal "${_manifest_literal}")
  file(READ "${_source_file}" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" _bytes "${_bytes}")
  string(APPEND _kelvo_runner_text
    "inline constexpr std::string_view k_${_ident}_manifest = \"${_manifest_literal}\";\n"
    "inline constexpr unsigned char k_${_ident}_source[] = {\n${_bytes}};\n"
    "inline constexpr std::string_view k_${_ident}_certified_runner = \"sha256:${_manifest_sha}\";\n"
    "inline constexpr std::string_view k_${_ident}_certified_implementation = \"sha256:${_source_sha}\";\n")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kelvo_runner_deps})
set(KELVO_RUNNER_TEXTS_DIR "${CMAKE_CURRENT_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${KELVO_RUNNER_TEXTS_DIR}/agent_core/runners/runner_texts.inc"
  CONTENT "${_kelvo_runner_text}" @ONLY)
