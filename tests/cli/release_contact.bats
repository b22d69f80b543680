#!/usr/bin/env bats
# tests/package/check-release-contact: the package check refuses a release
# build whose contact or home page names a reserved domain, and leaves every
# other build (dev/test's) alone.
# shellcheck disable=SC2154  # bats run --separate-stderr sets $stderr
bats_require_minimum_version 1.5.0

CHECK=$BATS_TEST_DIRNAME/../package/check-release-contact

# configure RELEASE CONTACT URL: a build directory whose cache holds these settings.
configure() {
  BUILD=$BATS_TEST_TMPDIR/build
  mkdir -p "$BUILD"
  printf '%s\n' "# This is the CMakeCache file." "ORVANE_RELEASE_BUILD:BOOL=$1" \
    "ORVANE_PACKAGE_CONTACT:STRING=$2" "ORVANE_PACKAGE_URL:STRING=$3" >"$BUILD/CMakeCache.txt"
}

@test "a release build naming a reserved domain is refused, whichever reserved name it is" {
  local domain
  for domain in orvane.invalid orvane.test example.com mail.example.org packages.example \
                build.localhost printer.local corp.internal router.home.arpa ORVANE.INVALID. orvane; do
    configure ON "Orvane maintainers <maintainers@$domain>" "https://orvane.dev/agent"
    run --separate-stderr "$CHECK" "$BUILD"
    [ "$status" -eq 1 ] || { echo "$domain: status $status"; false; }
    [[ $stderr == *"ORVANE_PACKAGE_CONTACT \"Orvane maintainers <maintainers@$domain>\" names the reserved domain $domain"* ]] ||
      { echo "$domain: $stderr"; false; }
  done
  configure ON "Orvane maintainers <maintainers@orvane.dev>" "https://www.orvane.invalid/agent"
  run --separate-stderr "$CHECK" "$BUILD"
  [ "$status" -eq 1 ]
  [[ $stderr == *"ORVANE_PACKAGE_URL \"https://www.orvane.invalid/agent\" names the reserved domain www.orvane.invalid"* ]]
  [[ $stderr == *"-DORVANE_PACKAGE_CONTACT="* ]]
}

@test "the defaults are refused in a release build" {
  configure ON "Orvane maintainers <maintainers@orvane.invalid>" "https://orvane.invalid/orvane-logging-agent"
  run --separate-stderr "$CHECK" "$BUILD"
  [ "$status" -eq 1 ]
  [ "$(grep -c 'names the reserved domain orvane.invalid' <<<"$stderr")" -eq 2 ]
}

@test "a release build naming reachable names passes, a name merely containing a reserved word too" {
  configure ON "Orvane maintainers <maintainers@orvane.dev>" "https://test.orvane.dev/agent"
  run --separate-stderr "$CHECK" "$BUILD"
  [ "$status" -eq 0 ]
  [ "$output" = 'release build: contact "Orvane maintainers <maintainers@orvane.dev>", home page https://test.orvane.dev/agent' ]
  configure TRUE "Release team <release@examples.net>" "http://local-mirror.net:8080/"
  run --separate-stderr "$CHECK" "$BUILD"
  [ "$status" -eq 0 ]
}

@test "a contact that is not Name <address> is refused in a release build" {
  configure ON "maintainers@orvane.dev" "https://orvane.dev/"
  run --separate-stderr "$CHECK" "$BUILD"
  [ "$status" -eq 1 ]
  [[ $stderr == *'ORVANE_PACKAGE_CONTACT "maintainers@orvane.dev" is not "Name <address>"'* ]]
}

@test "a build not configured as a release is not checked: dev/test's builds keep the defaults" {
  for release in OFF ""; do
    configure "$release" "Orvane maintainers <maintainers@orvane.invalid>" "https://orvane.invalid/orvane-logging-agent"
    run --separate-stderr "$CHECK" "$BUILD"
    [ "$status" -eq 0 ]
    [[ $output == "not a release build (ORVANE_RELEASE_BUILD is ${release:-unset}): the contact"* ]]
  done
}
