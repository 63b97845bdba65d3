# Entry points: make run | make test | make bench
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
ASAN_DIR := build/asan
TSAN_DIR := build/tsan

.PHONY: run test bench tsan setup release demo-programs asan format format-check

# Configures and builds one tree: $(1) the folder, $(2) the CMake options, $(3) the targets
# (all when empty), $(4) "steps" to log every build step. In a terminal ninja keeps its progress
# on one status line; into a log it writes a line per step with what the compiler says (make
# run's log shows what it built), or with $(4) empty only what the compiler says, after one line
# that names the build.
define build_tree
	@cmake -S . -B $(1) -G Ninja $(2) >/dev/null
	@if [ -t 1 ]; then cmake --build $(1) -j $(JOBS) $(if $(3),--target $(3)); \
	else echo "build: $(1)$(if $(3), ($(3))), $(JOBS) jobs"; \
	cmake --build $(1) -j $(JOBS) $(if $(3),--target $(3)) $(if $(4),,-- --quiet); fi
endef

# Runs the tests of a built tree ($(1), ctest options $(2)), then the totals of the test cases
# behind CTest's entries; fails as ctest does. The leak check at exit reads the dynamic TLS
# ranges ASan records, and after modules are loaded and unloaded a stale range can crash it
# ("Tracer caught signal 11") in a run whose cases all passed: the range is not recorded.
define run_tests
	@rm -rf $(1)/test-results
	@status=0; (cd $(1) && \
	ASAN_OPTIONS=$${ASAN_OPTIONS:+$$ASAN_OPTIONS:}intercept_tls_get_addr=0 \
	ctest --output-on-failure -j $(JOBS) $(2)) || status=$$?; \
	scripts/test_summary $(1)/test-results; exit $$status
endef

setup:
	@scripts/setup

# CI fails its make run and release stages on any compiler warning, so none reaches make run;
# there a warning a newer compiler finds does not stop the demonstration. WERROR=ON makes every
# warning an error in the release tree.
WERROR ?= OFF
RELEASE_OPTIONS = -DCMAKE_BUILD_TYPE=Release -DKOVA_WERROR=$(WERROR)

release: setup
	$(call build_tree,$(RELEASE_DIR),$(RELEASE_OPTIONS))

# What the demonstration runs: the tool and the modules, without the test programs.
demo-programs: setup
	$(call build_tree,$(RELEASE_DIR),$(RELEASE_OPTIONS),kova_demo,steps)

asan: setup
	$(call build_tree,$(ASAN_DIR),-DCMAKE_BUILD_TYPE=Debug -DKOVA_SANITIZE=address -DKOVA_WERROR=ON)

run: demo-programs
	@scripts/demo $(RELEASE_DIR)

test: asan
	$(call run_tests,$(ASAN_DIR))

# The benchmarks' comparison libraries are installed only here.
bench:
	@scripts/setup bench
	@$(MAKE) --no-print-directory release
	@scripts/bench $(RELEASE_DIR)

tsan: setup
	$(call build_tree,$(TSAN_DIR),-DCMAKE_BUILD_TYPE=Debug -DKOVA_SANITIZE=thread -DKOVA_WERROR=ON)
	$(call run_tests,$(TSAN_DIR),-L tsan)

format:
	@scripts/setup format
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	@scripts/setup format
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
	@echo "format-check: $$(git ls-files '*.cpp' '*.h' | wc -l) files in the tree's style"
