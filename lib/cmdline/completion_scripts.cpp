// The shell scripts behind `completion bash|zsh|fish`. Each asks the program
// itself through the completion-request command, so the scripts never need
// to change when commands or flags do.
#include <cctype>
#include <string>

#include "lib/cmdline/completion.h"

namespace korvel::cmdline {

namespace {

// Replaces @PROGRAM@ with the program name and @FUNC@ with a form of it that
// is a valid shell function name.
std::string Fill(std::string_view script, const std::string& program) {
  std::string func = program;
  for (char& c : func) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  std::string out(script);
  for (auto [key, value] : {std::pair<std::string_view, const std::string&>{"@PROGRAM@", program},
                            std::pair<std::string_view, const std::string&>{"@FUNC@", func}}) {
    for (size_t pos = 0; (pos = out.find(key, pos)) != std::string::npos; pos += value.size()) {
      out.replace(pos, key.size(), value);
    }
  }
  return out;
}

constexpr std::string_view kBash = R"BASH(# bash completion for @PROGRAM@

__@FUNC@_complete() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        # Keep "--flag=value" and "host:port" in one word.
        _get_comp_words_by_ref -n "=:" cur words cword
    else
        cur="${COMP_WORDS[COMP_CWORD]}"
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local out
    out=$("${words[0]}" __complete "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return 0

    local last=${out##*$'\n'}
    local directive=${last#:}
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    local -a candidates=()
    if [[ $out == *$'\n'* ]]; then
        local line
        while IFS= read -r line; do
            candidates+=("${line%%$'\t'*}")
        done <<< "${out%$'\n'*}"
    fi

    (( directive & 1 )) && return 0
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    if (( ${#candidates[@]} == 0 )); then
        (( directive & 4 )) && compopt +o default 2>/dev/null
        COMPREPLY=()
        return 0
    fi
    COMPREPLY=("${candidates[@]}")
    if declare -F __ltrim_colon_completions >/dev/null 2>&1; then
        __ltrim_colon_completions "$cur"
    fi
    return 0
}

complete -o default -F __@FUNC@_complete @PROGRAM@
)BASH";

constexpr std::string_view kZsh = R"ZSH(#compdef @PROGRAM@
# zsh completion for @PROGRAM@

_@FUNC@() {
    local out last directive line value description
    local -a lines candidates
    out=$("${words[1]}" __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    last=${lines[-1]}
    directive=${last#:}
    [[ $directive == <-> ]] || directive=0
    lines=("${(@)lines[1,-2]}")

    (( directive & 1 )) && return 1
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        value=${line%%$'\t'*}
        description=""
        [[ $line == *$'\t'* ]] && description=${line#*$'\t'}
        value=${value//:/\\:}
        candidates+=("${value}${description:+:$description}")
    done

    if (( ${#candidates} == 0 )); then
        (( directive & 4 )) && return 1
        _files
        return
    fi
    if (( directive & 2 )); then
        _describe -t values 'completions' candidates -S ''
    else
        _describe -t values 'completions' candidates
    fi
}

if [[ "${funcstack[1]}" == "_@FUNC@" ]]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @PROGRAM@
fi
)ZSH";

constexpr std::string_view kFish = R"FISH(# fish completion for @PROGRAM@

function __@FUNC@_request
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    $tokens[1] __complete $tokens[2..-1] $current 2>/dev/null
end

# Candidates ("value<TAB>description" is fish's own format).
function __@FUNC@_candidates
    set -l out (__@FUNC@_request)
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    if test (math "bitand($directive, 1)") -ne 0
        return
    end
    for line in $out
        echo $line
    end
end

# File names only when the program offers nothing and does not forbid them.
function __@FUNC@_wants_files
    set -l out (__@FUNC@_request)
    or return 1
    set -l directive (string replace -r '^:' '' -- $out[-1])
    test (count $out) -eq 1
    and test (math "bitand($directive, 5)") -eq 0
end

complete -c @PROGRAM@ -e
complete -c @PROGRAM@ -f -a '(__@FUNC@_candidates)'
complete -c @PROGRAM@ -n '__@FUNC@_wants_files' -F
)FISH";

}  // namespace

std::string BashCompletionScript(const std::string& program) { return Fill(kBash, program); }
std::string ZshCompletionScript(const std::string& program) { return Fill(kZsh, program); }
std::string FishCompletionScript(const std::string& program) { return Fill(kFish, program); }

}  // namespace korvel::cmdline
