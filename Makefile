# `make run` starts the app (build/), `make test` runs the whole suite in build-ci/ with the
# CI preset, where warnings are errors; both install the Debian packages first. On a fresh
# machine without make, ./dev run and ./dev test do the same.

.PHONY: run test deps configure build bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake --preset default

build: configure
	cmake --build --preset default

run: build
	bash scripts/install-desktop-entry.sh
	./build/quillomar

test: deps
	cmake --preset ci
	cmake --build --preset ci
	ctest --preset ci

bench: build
	cmake --build --preset default --target benchmarks
	@for b in build/bench/bench_*; do [ -x "$$b" ] && echo "== $$(basename $$b)" && tests/support/with-display.sh "$$b"; done; true

clean:
	rm -rf build build-ci build-asan
