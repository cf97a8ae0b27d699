// SPDX-License-Identifier: Zlib
#include "decode/child/filter_rules.h"

#include <seccomp.h>

namespace {

// Whether arch's call named mmap takes one pointer to its six arguments.
bool mmap_takes_a_block(uint32_t arch)
{
    return arch == SCMP_ARCH_X86 || arch == SCMP_ARCH_S390 || arch == SCMP_ARCH_S390X;
}

}  // namespace

resolved_rule resolve_rule(uint32_t arch, const filter_rule &rule)
{
    // Negative both for a name libseccomp does not know and for one it
    // knows only as another architecture's call.
    resolved_rule resolved{seccomp_syscall_resolve_name_arch(arch, rule.name), rule.check,
                           rule.refusal};
    if (rule.check == rule_check::no_exec_registers) {
        if (mmap_takes_a_block(arch)) {
            resolved.check = rule_check::refused;
            resolved.refusal = old_mmap_refusal;
        } else {
            resolved.check = rule_check::no_exec;
        }
    }
    return resolved;
}
