# Sourced by scripts/release.sh: the checks and the submission that make a
# Mac release one the notary service accepts. Before sourcing, define
# fail MESSAGE... . Uses Apple's tools: security, codesign, xcrun notarytool.

# notary_identity IDENTITY: prints the name of the one valid code-signing
# identity that codesign takes for IDENTITY (forty hexadecimal digits: the
# certificate's SHA-1 hash; anything else: part of its name), and fails
# unless there is exactly one and it is a Developer ID Application
# certificate, the only kind the notary service takes for code shipped
# outside the App Store.
notary_identity() {
  local identity=$1 listing matches count name
  listing=$(security find-identity -v -p codesigning) ||
    fail "security could not list the code-signing identities"
  # Each identity is a line:  1) HASH "NAME"
  matches=$(printf '%s\n' "$listing" | want=$identity awk '
    BEGIN { want = ENVIRON["want"]; by_hash = length(want) == 40 && want ~ /^[0-9A-Fa-f]+$/ }
    match($0, /^ *[0-9]+\) [0-9A-Fa-f]+ "/) {
      hash = toupper($2)
      if (length(hash) != 40) next
      name = substr($0, RLENGTH + 1)
      sub(/"[^"]*$/, "", name)
      if (by_hash ? hash == toupper(want) : index(name, want) > 0) print name
    }' | sort -u)
  count=$(printf '%s' "$matches" | grep -c '' || true)
  [ "$count" -ge 1 ] || fail "no valid code-signing identity matches '$identity' (security find-identity -v -p codesigning)"
  [ "$count" -eq 1 ] || fail "'$identity' matches $count identities; name one: $(printf '%s' "$matches" | paste -sd ';' -)"
  name=$matches
  case $name in
    "Developer ID Application: "*) ;;
    *) fail "'$name' is not a Developer ID Application identity, which notarization needs (its kind: ${name%%:*})" ;;
  esac
  printf '%s\n' "$name"
}

# notary_check_signed BINARY NAME: the signature codesign made carries what
# the notary service asks for: the chain of NAME, a trusted time stamp and
# the hardened runtime.
notary_check_signed() {
  local binary=$1 name=$2 shown
  shown=$(codesign --display --verbose=2 "$binary" 2>&1) || fail "codesign cannot display the signature of $binary"
  # The first authority is the signing certificate, the others its issuers.
  [ "$(printf '%s\n' "$shown" | sed -n 's/^Authority=//p' | head -n 1)" = "$name" ] ||
    fail "$binary is not signed by '$name'"
  printf '%s\n' "$shown" | grep -q '^Timestamp=' || fail "$binary has no trusted time stamp"
  printf '%s\n' "$shown" | grep -q '^CodeDirectory .*flags=0x[0-9a-f]*(.*runtime' ||
    fail "$binary is not signed with the hardened runtime"
}

# notary_submit ZIP PROFILE: submits ZIP with the notarytool keychain
# profile PROFILE, waits for the answer, and fails unless it is Accepted,
# printing the service's log of the submission then.
notary_submit() {
  local zip=$1 profile=$2 answer id status
  answer=$(xcrun notarytool submit "$zip" --keychain-profile "$profile" --wait --output-format json) || true
  id=$(printf '%s' "$answer" | python3 -c 'import json, sys; print(json.load(sys.stdin).get("id", ""))' 2>/dev/null) || id=
  status=$(printf '%s' "$answer" | python3 -c 'import json, sys; print(json.load(sys.stdin).get("status", ""))' 2>/dev/null) ||
    status=
  [ -n "$id" ] && [ -n "$status" ] || fail "notarytool gave no answer for $zip: $answer"
  if [ "$status" != Accepted ]; then
    xcrun notarytool log "$id" --keychain-profile "$profile" >&2 || true
    fail "the notary service answered '$status' for $zip (submission $id)"
  fi
  echo "notarized: $zip (submission $id, $status)"
}
