#!/usr/bin/env bash
# Builds the libFuzzer targets with the "fuzz" preset (clang 16, ASan and UBSan, in build-fuzz/)
# and runs each for VISTREL_FUZZ_SECONDS (default 60). The seed corpus is written by the wire
# reader and writer test tables of the test build (VISTREL_BUILD_DIR, default build/), when it
# is there. A crash, leak, sanitizer report or failed check stops the script with an error;
# the input is kept under build-fuzz/artifacts/.
#   scripts/fuzz.sh [target...]     (default: fuzz_json_body fuzz_query_string fuzz_multipart fuzz_json_writer
#                                    fuzz_ics fuzz_safetensors_header fuzz_vocab_json fuzz_tokenizer_json
#                                    fuzz_pellusk_safetensors fuzz_pellusk_config fuzz_pipe_md)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
seconds=${VISTREL_FUZZ_SECONDS:-60}
jobs=${VISTREL_JOBS:-$(nproc)}
tests_build=${VISTREL_BUILD_DIR:-$here/build}
fuzz_build=$here/build-fuzz
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(fuzz_json_body fuzz_query_string fuzz_multipart fuzz_json_writer fuzz_ics
                                    fuzz_safetensors_header fuzz_vocab_json fuzz_tokenizer_json
                                    fuzz_pellusk_safetensors fuzz_pellusk_config fuzz_pipe_md)

command -v clang++-16 >/dev/null || { echo "fuzz.sh: clang++-16 missing (run scripts/setup.sh)" >&2; exit 1; }
mkdir -p "$fuzz_build"
cmake --preset fuzz >"$fuzz_build/configure.log" 2>&1 || { cat "$fuzz_build/configure.log" >&2; exit 1; }
cmake --build --preset fuzz -j "$jobs"

# Symbolized reports when llvm-symbolizer is installed (Debian llvm-16).
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
if [[ -x $symbolizer ]]; then export ASAN_SYMBOLIZER_PATH=$symbolizer; fi
corpus=$fuzz_build/corpus
mkdir -p "$corpus" "$fuzz_build/artifacts"
if [[ -f "$tests_build/CTestTestfile.cmake" ]]; then
  VISTREL_FUZZ_SEED_DIR=$corpus ctest --test-dir "$tests_build" -L api_wire -j "$jobs" --output-on-failure >/dev/null
else
  echo "fuzz.sh: no test build in $tests_build; starting without seeds" >&2
fi

for t in "${targets[@]}"; do
  bin=$(find "$fuzz_build" -type f -name "$t" -perm -u+x | head -1)
  [[ -n "$bin" ]] || { echo "fuzz.sh: target $t not built" >&2; exit 1; }
  mkdir -p "$corpus/$t"
  # The calendar fixtures seed the feed parser.
  if [[ $t == fuzz_ics ]]; then find vistrel-connect/tests/fixtures -name '*.ics' -exec cp {} "$corpus/$t/" \; ; fi
  # The model readers start from small well-formed inputs.
  if [[ $t == fuzz_safetensors_header ]]; then cp ambrisk/qwen_asr/fuzz/seeds/*.header "$corpus/$t/"; fi
  if [[ $t == fuzz_vocab_json ]]; then cp ambrisk/qwen_asr/fuzz/seeds/*.json "$corpus/$t/"; fi
  # The tokenizer reader starts from the model-redactor fixtures' three tokenizer.json files.
  if [[ $t == fuzz_tokenizer_json ]]; then
    /usr/bin/python3 vistrel-redact/tests/fixtures/make_model_redactor_fixtures.py "$fuzz_build/redact-fixtures"
    cp "$fuzz_build"/redact-fixtures/tokenizers/*.json "$corpus/$t/"
  fi
  if [[ $t == fuzz_pellusk_safetensors ]]; then cp pellusk/fuzz/seeds/*.safetensors "$corpus/$t/"; fi
  if [[ $t == fuzz_pellusk_config ]]; then cp pellusk/fuzz/seeds/config.json "$corpus/$t/"; fi
  # pipe.md starts from the example pipes and a few files of every form.
  if [[ $t == fuzz_pipe_md ]]; then cp examples/pipes/*.md vistrel-core/pipes/manager/fuzz/seeds/* "$corpus/$t/"; fi
  echo "== $t: ${seconds}s, $(ls "$corpus/$t" | wc -l) inputs in the corpus"
  log=$fuzz_build/artifacts/$t.log
  rc=0
  "$bin" "$corpus/$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$fuzz_build/artifacts/$t-" >"$log" 2>&1 || rc=$?
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|SUMMARY|check failed)|ERROR|runtime error' "$log" || true
  if [[ $rc -ne 0 ]]; then
    tail -40 "$log" >&2
    echo "fuzz.sh: $t failed (exit $rc; log $log)" >&2
    exit 1
  fi
done
