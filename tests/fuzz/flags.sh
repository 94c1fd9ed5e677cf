# shellcheck shell=bash
# Sourced by tests/fuzz/run and scripts/fuzz: the driver flags of one target, its dictionary
# and a longer input where the format needs it.
target_flags() {
  local dict=tests/fuzz/dict
  case "$1" in
    json_strict|firmware_manifest|update_manifest|usbnames|device_http|http_body) echo "-dict=$dict/json.dict" ;;
    usbip_port) echo "-dict=$dict/usbip_port.dict" ;;
    text|signal) echo "-dict=$dict/text.dict" ;;
    log_filter) echo "-dict=$dict/log_filter.dict" ;;
    minisign_key|minisign_signature) echo "-dict=$dict/minisign.dict" ;;
    version) echo "-dict=$dict/version.dict" ;;
  esac
  case "$1" in
    devlist_reply) echo "-max_len=15000" ;;
  esac
}
