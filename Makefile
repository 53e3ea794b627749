# `make run` starts the app, `make test` runs the whole suite; both install the Debian
# packages first. On a fresh machine without make, ./dev run and ./dev test do the same.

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

test: build
	ctest --preset default

bench: build
	cmake --build --preset default --target benchmarks
	@for b in build/bench/bench_*; do [ -x "$$b" ] && echo "== $$(basename $$b)" && tests/support/with-display.sh "$$b"; done; true

clean:
	rm -rf build
