// The encoder is checked against the system's disassembler: each case emits one instruction,
// objdump reads the bytes back, and the text must be the instruction meant. Registers that need
// REX bits, rbp/r13 and rsp/r12 bases, byte registers and both immediate sizes are where
// encoders go wrong.
#include "wasm/jit/x64_assembler.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kelvo_wasm::x64 {
namespace {

struct Case {
  std::string text;  // as objdump prints it, spaces collapsed
  std::function<void(Assembler&)> emit;
};

// Disassembles `bytes` and returns one line of text per instruction.
std::vector<std::string> disassemble(const std::vector<std::uint8_t>& bytes) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto path = dir / ("kelvo_x64_" + std::to_string(::getpid()) + ".bin");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const std::string command =
      "objdump -D -b binary -mi386:x86-64 -M intel --insn-width=16 " + path.string() + " 2>&1";
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line = buffer;
    // "   4:\t49 01 c2 \tadd    r10,rax": the text follows the second tab.
    const auto first = line.find('\t');
    const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    std::string text;
    bool space = false;
    for (char c : line.substr(second + 1)) {
      if (c == '\n') break;
      if (c == ' ') {
        space = true;
        continue;
      }
      if (space && !text.empty()) text += ' ';
      space = false;
      text += c;
    }
    lines.push_back(text);
  }
  ::pclose(pipe);
  std::filesystem::remove(path);
  return lines;
}

TEST(X64Assembler, EncodesWhatTheDisassemblerReadsBack) {
  const std::vector<Case> cases = {
      {"add eax,ecx", [](Assembler& a) { a.alu(Alu::Add, false, rax, rcx); }},
      {"add r10,r9", [](Assembler& a) { a.alu(Alu::Add, true, r10, r9); }},
      {"sub r14,0x12345", [](Assembler& a) { a.alu(Alu::Sub, true, r14, 0x12345); }},
      {"cmp r11,0x5", [](Assembler& a) { a.alu(Alu::Cmp, true, r11, 5); }},
      {"and eax,0x7fffffff", [](Assembler& a) { a.alu(Alu::And, false, rax, 0x7fffffff); }},
      {"xor r11d,0x80000000", [](Assembler& a) { a.alu(Alu::Xor, false, r11, INT32_MIN); }},
      {"cmp rsp,QWORD PTR [rbp+0x28]",
       [](Assembler& a) { a.alu(Alu::Cmp, true, rsp, at(rbp, 0x28)); }},
      {"cmp DWORD PTR [r13+0x40],0x0",
       [](Assembler& a) { a.alu(Alu::Cmp, false, at(r13, 0x40), 0); }},
      {"add QWORD PTR [r12+0x8],rax", [](Assembler& a) { a.alu(Alu::Add, true, at(r12, 8), rax); }},
      {"add r10d,DWORD PTR [r13+0x30]",
       [](Assembler& a) { a.alu(Alu::Add, false, r10, at(r13, 0x30)); }},
      {"sub r14,0x0", [](Assembler& a) { a.alu_imm32(Alu::Sub, true, r14, 0); }},
      {"mov QWORD PTR [r13+0x8],rbx", [](Assembler& a) { a.store(Width::B8, at(r13, 8), rbx); }},
      {"mov r10d,DWORD PTR [r13+0x38]",
       [](Assembler& a) { a.load(Width::B4, false, false, r10, at(r13, 0x38)); }},
      {"mov rax,QWORD PTR [r12+0x10]",
       [](Assembler& a) { a.load(Width::B8, false, true, rax, at(r12, 0x10)); }},
      {"mov r15,QWORD PTR [r12]",
       [](Assembler& a) { a.load(Width::B8, false, true, r15, at(r12)); }},
      {"mov r11,QWORD PTR [r13+0x0]",
       [](Assembler& a) { a.load(Width::B8, false, true, r11, at(r13)); }},
      {"mov rax,QWORD PTR [rsp]",
       [](Assembler& a) { a.load(Width::B8, false, true, rax, at(rsp)); }},
      {"movsx eax,BYTE PTR [r15+rsi*1+0x4]",
       [](Assembler& a) { a.load(Width::B1, true, false, rax, at(r15, rsi, 4)); }},
      {"movsx rax,WORD PTR [r15+rsi*1]",
       [](Assembler& a) { a.load(Width::B2, true, true, rax, at(r15, rsi)); }},
      {"movzx r9d,WORD PTR [r15+rdi*1]",
       [](Assembler& a) { a.load(Width::B2, false, false, r9, at(r15, rdi)); }},
      {"movzx eax,BYTE PTR [r15+r12*1]",
       [](Assembler& a) { a.load(Width::B1, false, false, rax, at(r15, r12)); }},
      {"movsxd rax,DWORD PTR [r11+rdx*4]",
       [](Assembler& a) {
         a.load(Width::B4, true, true, rax, Mem{r11, rdx, 2, 0});
       }},
      {"mov rax,QWORD PTR [rdx+r11*8]",
       [](Assembler& a) {
         a.load(Width::B8, false, true, rax, Mem{rdx, r11, 3, 0});
       }},
      {"mov BYTE PTR [r15+rsi*1+0x100],sil",
       [](Assembler& a) { a.store(Width::B1, at(r15, rsi, 0x100), rsi); }},
      {"mov WORD PTR [r15+r8*1],r9w", [](Assembler& a) { a.store(Width::B2, at(r15, r8), r9); }},
      {"mov QWORD PTR [r13+0x0],0x0", [](Assembler& a) { a.store_imm(Width::B8, at(r13), 0); }},
      {"mov DWORD PTR [rbp+0x3c],0x1",
       [](Assembler& a) { a.store_imm(Width::B4, at(rbp, 0x3c), 1); }},
      {"mov WORD PTR [r15+0x2],0x1234",
       [](Assembler& a) { a.store_imm(Width::B2, at(r15, 2), 0x1234); }},
      {"mov BYTE PTR [r15+0x7],0x41",
       [](Assembler& a) { a.store_imm(Width::B1, at(r15, 7), 0x41); }},
      {"lea r10d,[r9+rsi*1]", [](Assembler& a) { a.lea(false, r10, at(r9, rsi)); }},
      {"lea rdx,[r13+0x800]", [](Assembler& a) { a.lea(true, rdx, at(r13, 0x800)); }},
      {"shl r10d,0x3", [](Assembler& a) { a.shift(Shift::Shl, false, r10, 3); }},
      {"sar rax,cl", [](Assembler& a) { a.shift_cl(Shift::Sar, true, rax); }},
      {"rol r8,0x7", [](Assembler& a) { a.shift(Shift::Rol, true, r8, 7); }},
      {"neg eax", [](Assembler& a) { a.group3(Group3::Neg, false, rax); }},
      {"idiv r11", [](Assembler& a) { a.group3(Group3::Idiv, true, r11); }},
      {"div r11d", [](Assembler& a) { a.group3(Group3::Div, false, r11); }},
      {"imul rbx,rdi", [](Assembler& a) { a.imul(true, rbx, rdi); }},
      {"imul r10d,DWORD PTR [r13+0x10]", [](Assembler& a) { a.imul(false, r10, at(r13, 0x10)); }},
      {"imul eax,ecx,0x41c64e6d", [](Assembler& a) { a.imul(false, rax, rcx, 1103515245); }},
      {"imul r9,r9,0x7", [](Assembler& a) { a.imul(true, r9, r9, 7); }},
      {"cqo", [](Assembler& a) { a.cqo(); }},
      {"cdq", [](Assembler& a) { a.cdq(); }},
      {"lzcnt rax,rdx", [](Assembler& a) { a.bitcount(0xBD, true, true, rax, rdx); }},
      {"tzcnt ecx,ecx", [](Assembler& a) { a.bitcount(0xBC, true, false, rcx, rcx); }},
      {"popcnt r9,r9", [](Assembler& a) { a.bitcount(0xB8, true, true, r9, r9); }},
      {"bsr eax,eax", [](Assembler& a) { a.bitcount(0xBD, false, false, rax, rax); }},
      {"test r8d,r8d", [](Assembler& a) { a.test(false, r8, r8); }},
      {"sete sil", [](Assembler& a) { a.setcc(kEqual, rsi); }},
      {"setnp r11b", [](Assembler& a) { a.setcc(kNoParity, r11); }},
      {"movzx esi,sil", [](Assembler& a) { a.movzx8(rsi, rsi); }},
      {"cmovae r10d,r11d", [](Assembler& a) { a.cmov(kAboveEqual, false, r10, r11); }},
      {"movsx eax,dil", [](Assembler& a) { a.movsx(Width::B1, false, rax, rdi); }},
      {"movsx rdx,cx", [](Assembler& a) { a.movsx(Width::B2, true, rdx, rcx); }},
      {"movsxd r8,r9d", [](Assembler& a) { a.movsx(Width::B4, true, r8, r9); }},
      {"btr r11,0x3f", [](Assembler& a) { a.bit_test(6, true, r11, 63); }},
      {"btc rax,0x3f", [](Assembler& a) { a.bit_test(7, true, rax, 63); }},
      {"push r12", [](Assembler& a) { a.push(r12); }},
      {"pop rbx", [](Assembler& a) { a.pop(rbx); }},
      {"call rax", [](Assembler& a) { a.call(rax); }},
      {"jmp r10", [](Assembler& a) { a.jmp(r10); }},
      {"jmp QWORD PTR [rbp+0x8]", [](Assembler& a) { a.jmp(at(rbp, 8)); }},
      {"ret", [](Assembler& a) { a.ret(); }},
      {"rep stos QWORD PTR es:[rdi],rax", [](Assembler& a) { a.rep_stosq(); }},
      {"mov eax,0x12345678", [](Assembler& a) { a.mov_imm(rax, 0x12345678); }},
      {"mov r9d,0x0", [](Assembler& a) { a.mov_imm(r9, 0); }},
      {"mov r11,0xffffffffffffffff", [](Assembler& a) { a.mov_imm(r11, ~std::uint64_t{0}); }},
      {"movabs r11,0x123456789a", [](Assembler& a) { a.mov_imm(r11, 0x123456789a); }},
      {"mov rsi,r10", [](Assembler& a) { a.mov(true, rsi, r10); }},
      {"mov r8d,eax", [](Assembler& a) { a.mov(false, r8, rax); }},
      {"movsd xmm8,QWORD PTR [r13+0x18]",
       [](Assembler& a) { a.sse(0xF2, 0x10, xmm8, at(r13, 0x18)); }},
      {"movss xmm0,DWORD PTR [r15+r10*1]",
       [](Assembler& a) { a.sse(0xF3, 0x10, xmm0, at(r15, r10)); }},
      {"movsd QWORD PTR [r15+rbx*1],xmm9",
       [](Assembler& a) { a.sse_store(0xF2, 0x11, at(r15, rbx), xmm9); }},
      {"addsd xmm1,xmm15", [](Assembler& a) { a.sse(0xF2, 0x58, xmm1, xmm15); }},
      {"mulss xmm8,xmm0", [](Assembler& a) { a.sse(0xF3, 0x59, xmm8, xmm0); }},
      {"sqrtsd xmm3,xmm3", [](Assembler& a) { a.sse(0xF2, 0x51, xmm3, xmm3); }},
      {"ucomisd xmm8,xmm9", [](Assembler& a) { a.sse(0x66, 0x2E, xmm8, xmm9); }},
      {"ucomiss xmm0,DWORD PTR [r13+0x20]",
       [](Assembler& a) { a.sse(0, 0x2E, xmm0, at(r13, 0x20)); }},
      {"movaps xmm1,xmm8", [](Assembler& a) { a.sse(0, 0x28, xmm1, xmm8); }},
      {"xorps xmm2,xmm2", [](Assembler& a) { a.sse(0, 0x57, xmm2, xmm2); }},
      {"orpd xmm0,xmm1", [](Assembler& a) { a.sse(0x66, 0x56, xmm0, xmm1); }},
      {"movq xmm15,r11", [](Assembler& a) { a.movq_to_xmm(true, xmm15, r11); }},
      {"movd xmm3,eax", [](Assembler& a) { a.movq_to_xmm(false, xmm3, rax); }},
      {"movd eax,xmm3", [](Assembler& a) { a.movq_to_gp(false, rax, xmm3); }},
      {"movq r11,xmm12", [](Assembler& a) { a.movq_to_gp(true, r11, xmm12); }},
      {"cvtsi2sd xmm4,r10", [](Assembler& a) { a.cvt_int_to_float(true, true, xmm4, r10); }},
      {"cvtsi2ss xmm0,eax", [](Assembler& a) { a.cvt_int_to_float(false, false, xmm0, rax); }},
      {"cvtsd2ss xmm5,xmm5", [](Assembler& a) { a.sse(0xF2, 0x5A, xmm5, xmm5); }},
      {"roundsd xmm8,xmm8,0x9", [](Assembler& a) { a.round(true, xmm8, xmm8, 9); }},
      {"roundss xmm1,xmm1,0xb", [](Assembler& a) { a.round(false, xmm1, xmm1, 11); }},
  };
  Assembler a;
  for (const Case& c : cases) c.emit(a);
  const std::vector<std::string> lines = disassemble(a.bytes());
  ASSERT_EQ(lines.size(), cases.size())
      << "objdump is needed, and every case must be one instruction";
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].text) << "case " << i;
}

// Forward and backward jumps, calls, a RIP-relative lea and jump-table entries land where their
// labels are bound, including uses recorded before the label was.
TEST(X64Assembler, LabelsResolveBothWays) {
  Assembler a;
  Label back;
  Label forward;
  Label table;
  a.bind(back);               // 0
  a.jcc(kNotEqual, forward);  // 0: 6 bytes
  a.jmp(back);                // 6: 5 bytes
  a.call(forward);            // 11: 5 bytes
  a.lea_rip(r11, table);      // 16: 7 bytes
  a.bind(forward);            // 23
  a.ret();                    // 23
  a.bind(table);              // 24
  const std::size_t base = a.size();
  a.table_entry(back, base);
  a.table_entry(forward, base);
  const std::vector<std::string> lines = disassemble(a.bytes());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "jne 0x17");
  EXPECT_EQ(lines[1], "jmp 0x0");
  EXPECT_EQ(lines[2], "call 0x17");
  EXPECT_EQ(lines[3], "lea r11,[rip+0x1] # 0x18");
  const auto entry = [&](std::size_t at) {
    std::int32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::int32_t>(a.bytes()[at + static_cast<std::size_t>(i)]) << (8 * i);
    return v;
  };
  EXPECT_EQ(entry(base), -24);
  EXPECT_EQ(entry(base + 4), -1);
}

}  // namespace
}  // namespace kelvo_wasm::x64
