# `make run` builds the program alone and starts it, `make test` runs the whole suite in
# build-ci/ with the CI preset, where warnings are errors; both install the Debian packages
# first. On a fresh machine without make, ./dev run and ./dev test do the same.

.PHONY: run test deps configure build bench clean

# ./dev has installed the packages already (QM_DEPS_DONE=1): once per command is enough.
deps:
	@[ -n "$(QM_DEPS_DONE)" ] || bash scripts/install-deps.sh

configure: deps
	cmake --preset default

build: configure
	cmake --build --preset default

# The program and its sandbox helper only, no test programs; where the test build exists
# already (build-ci/, same sources and build type) it is reused rather than compiled again.
run: deps
	@if [ -f build-ci/CMakeCache.txt ]; then dir=build-ci; else cmake --preset default >/dev/null && dir=build; fi; \
	cmake --build "$$dir" --target quillomar quillomar-sandbox-status && \
	bash scripts/install-desktop-entry.sh "$$dir/quillomar" && \
	exec "./$$dir/quillomar"

test: deps
	cmake --preset ci
	cmake --build --preset ci
	ctest --preset ci

bench: build
	cmake --build --preset default --target benchmarks
	@for b in build/bench/bench_*; do [ -x "$$b" ] && echo "== $$(basename $$b)" && tests/support/with-display.sh "$$b"; done; true

clean:
	rm -rf build build-ci build-asan
