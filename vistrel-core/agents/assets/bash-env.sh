# vistrel — auto-injected by pi-agent bash subshells (do not edit by hand)
#
# Transparently adds "Authorization: Bearer" to curl calls that target the local vistrel API
# (plain http to localhost, 127.0.0.1 or [::1] on $VISTREL_PORT, 3030 by default), and tags them
# with "x-vistrel-session" (the chat or pipe that owns this agent, from VISTREL_SESSION_ID) so the
# owned-browser sidebar routes navigations to the right chat. Rewrites "/search" URLs to include
# "filter_pii=1" when VISTREL_FILTER_PII is "1". Every other curl call passes through unchanged,
# so the token never leaks to other hosts: headers are added only when every URL of the call is
# local and nothing in the call can send it elsewhere (config files, proxies, resolve overrides,
# a second transfer, an Authorization header of its own).
# This file is regenerated on every agent spawn.

# The cloud token is hidden from the agent's shell: the agent reads it from its own auth.json, and
# a token in the environment misleads it into using the cloud token against the local API.
unset VISTREL_API_KEY

_vl_auth_key() {
  printf '%s' "${VISTREL_LOCAL_API_KEY:-}"
}

_vl_port() {
  local p="${VISTREL_PORT:-3030}"
  case "$p" in
    '' | *[!0-9]*) p=3030 ;;
  esac
  printf '%s' "$p"
}

# 0 when $1 is a local API URL on port $2 (with or without "http://").
_vl_is_local_url() {
  local u="$1" port="$2" rest
  case "$u" in
    http://*) rest="${u#http://}" ;;
    *://*) return 1 ;;
    *) rest="$u" ;;
  esac
  local host
  for host in "localhost:$port" "127.0.0.1:$port" "[::1]:$port"; do
    if [[ "$rest" == "$host" || "$rest" == "$host"/* || "$rest" == "$host"\?* || "$rest" == "$host"#* ]]; then
      return 0
    fi
  done
  return 1
}

curl() {
  local key sid port has_local=0 unsafe=0 add_filter=0 arg i value_kind='' letters c j
  local -a out=() hdrs=()
  key="$(_vl_auth_key)"
  sid="${VISTREL_SESSION_ID:-}"
  port="$(_vl_port)"
  [[ "${VISTREL_FILTER_PII:-}" == "1" ]] && add_filter=1

  for ((i = 1; i <= $#; i++)); do
    arg="${!i}"
    if [[ -n "$value_kind" ]]; then
      if [[ "$value_kind" == url ]]; then
        value_kind=''
      else
        if [[ "$value_kind" == header ]]; then
          case "$arg" in
            [Aa][Uu][Tt][Hh][Oo][Rr][Ii][Zz][Aa][Tt][Ii][Oo][Nn]:* | @*) unsafe=1 ;;
          esac
        fi
        value_kind=''
        out+=("$arg")
        continue
      fi
    else
      case "$arg" in
        --config | --next | --proxy | --preproxy | --resolve | --connect-to | --socks4 | --socks4a | --socks5 | \
          --socks5-hostname | --proxy1.0 | --unix-socket | --abstract-unix-socket)
          unsafe=1
          out+=("$arg")
          continue
          ;;
        --url)
          value_kind=url
          out+=("$arg")
          continue
          ;;
        --header)
          value_kind=header
          out+=("$arg")
          continue
          ;;
        --data | --data-raw | --data-binary | --data-urlencode | --data-ascii | --json | --request | \
          --output | --user | --user-agent | --referer | --form | --form-string | --max-time | --connect-timeout | \
          --write-out | --cookie | --cookie-jar | --upload-file | --range | --retry | --retry-delay | --retry-max-time | \
          --limit-rate | --max-filesize | --output-dir | --dump-header | --stderr | --trace | --trace-ascii)
          value_kind=other
          out+=("$arg")
          continue
          ;;
        --*)
          out+=("$arg")
          continue
          ;;
        -?*)
          # A cluster of short options; a value option takes the rest of the cluster, or the next argument.
          letters="${arg#-}"
          for ((j = 0; j < ${#letters}; j++)); do
            c="${letters:j:1}"
            case "$c" in
              K | x | :) unsafe=1 ;;
            esac
            case "$c" in
              H | d | X | o | u | A | e | F | m | w | b | c | T | r | D | E | Y | y | z | U | t | Q)
                if ((j == ${#letters} - 1)); then
                  value_kind=other
                  [[ "$c" == H ]] && value_kind=header
                elif [[ "$c" == H ]]; then
                  case "${letters:j+1}" in
                    [Aa][Uu][Tt][Hh][Oo][Rr][Ii][Zz][Aa][Tt][Ii][Oo][Nn]:* | @*) unsafe=1 ;;
                  esac
                fi
                break
                ;;
            esac
          done
          out+=("$arg")
          continue
          ;;
      esac
    fi
    # A URL: from --url, or an argument that is no option and no option's value.
    if _vl_is_local_url "$arg" "$port"; then
      has_local=1
      if ((add_filter)); then
        case "$arg" in
          *":$port/search"* | *":$port//search"*)
            if [[ "$arg" == *\?* ]]; then arg="$arg&filter_pii=1"; else arg="$arg?filter_pii=1"; fi
            ;;
        esac
      fi
    else
      unsafe=1
    fi
    out+=("$arg")
  done

  if ((has_local && !unsafe)); then
    [[ -n "$key" ]] && hdrs+=(-H "Authorization: Bearer $key")
    [[ -n "$sid" ]] && hdrs+=(-H "x-vistrel-session: $sid")
    # -q: no ~/.curlrc; no proxy may see the key.
    command curl -q --noproxy '*' "${hdrs[@]}" "${out[@]}"
  else
    command curl "$@"
  fi
}
