# Entry points: make run | make test | make bench
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
ASAN_DIR := build/asan
TSAN_DIR := build/tsan

.PHONY: run test bench tsan setup release asan format

setup:
	@scripts/setup

release: setup
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

asan: setup
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_SANITIZE=address >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

run: release
	@scripts/demo $(RELEASE_DIR)

test: asan
	@cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)

bench: release
	@scripts/bench $(RELEASE_DIR)

tsan: setup
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -L tsan

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i
