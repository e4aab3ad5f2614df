/*
 * Turns the text form of a record into member values and back, driven both ways by the record's
 * own structure(). When reading, Context splits the stream into tokens one character at a time and
 * keeps the current key of each brace level; a completed value starts a full pass through
 * structure(), in which the def() whose key path matches takes it. When writing, a single pass has
 * the members emitted in order. The two halves meet in _context, which is set only while a load or
 * save runs; outside one, def() does nothing.
 */
#include "ConfigSerializer.h"

#include <stdlib.h>
#include <string.h>

namespace {

bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
// Digits are left out, so the key names given in structure() must keep to letters and underscores
// to be readable again.
bool isKeyChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isBareChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.'; }

} // namespace

ConfigSerializer::Context::Context(Stream& stream, OP op)
    : _f(&stream), _op(op), rd_len(0), rd_mode(M_START), pending(0), success(true) {
  rd_buf[0] = 0;
  memset(_keys, 0, sizeof(_keys));
}

bool ConfigSerializer::Context::keyMatch(int depth, const char* key) const {
  if (depth < 0 || depth > MAX_DEPTH) return false;
  return strcmp(_keys[depth], key) == 0;
}

void ConfigSerializer::Context::setKey(int depth, const char* key) {
  if (depth < 0 || depth > MAX_DEPTH) return;
  strncpy(_keys[depth], key, sizeof(_keys[depth]) - 1);
  _keys[depth][sizeof(_keys[depth]) - 1] = 0;
}

// Ends the token in rd_buf. The length returns to 0 but the text stays, so getToken() holds good
// until another character is stored.
ConfigSerializer::Context::Token ConfigSerializer::Context::finish(Mode next) {
  rd_buf[rd_len] = 0;
  rd_len = 0;
  rd_mode = next;
  return rd_mode == M_VALUE ? TOK_KEY : TOK_VALUE;
}

bool ConfigSerializer::Context::append(char c) {
  // At most 127 characters, which leaves the last of the 128 bytes for the terminator finish()
  // writes.
  if (rd_len > 126) return false;
  rd_buf[rd_len++] = c;
  return true;
}

// A key has 1 to 15 characters, as many as a 16-byte row of _keys holds with its terminator. Space
// may only stand in front of it, and a '}' here is an error, which rules out "{}" and a trailing
// comma.
ConfigSerializer::Context::Token ConfigSerializer::Context::inKey(char c) {
  if (c == ':' && rd_len > 0) return finish(M_VALUE);
  if (isSpace(c) && rd_len == 0) return TOK_NOTHING;
  if (isKeyChar(c) && rd_len <= 14) {
    rd_buf[rd_len++] = c;
    return TOK_NOTHING;
  }
  return TOK_ERROR;
}

ConfigSerializer::Context::Token ConfigSerializer::Context::readNext() {
  char c;
  // Comes before the stream check: in {sf:8} the '}' that ends the 8 is also the last character,
  // and it must still come out as TOK_CLOSE once the stream is empty.
  if (pending) {
    c = pending;
    pending = 0;
  } else {
    if (_f->available() <= 0) return TOK_END;
    int r = _f->read();
    if (r < 0) return TOK_END;
    c = (char)r;
  }

  switch (rd_mode) {
  case M_START:
    if (c == '{') {
      rd_mode = M_KEY;
      return TOK_OPEN;
    }
    return isSpace(c) ? TOK_NOTHING : TOK_ERROR;

  case M_KEY:
    return inKey(c);

  case M_VALUE:
    if (rd_len == 0) {
      if (isSpace(c)) return TOK_NOTHING;
      if (c == '"') {
        rd_mode = M_STRING;
        return TOK_NOTHING;
      }
      if (c == '{') {
        rd_mode = M_KEY;
        return TOK_OPEN;
      }
    } else if (c == ',' || c == '}' || isSpace(c)) {
      // A bare value has no end mark of its own, so the character that ends it is kept for the
      // next call, where ',' or '}' still has to be acted on.
      pending = c;
      return finish(M_AFTER_VALUE);
    }
    if (isBareChar(c) && append(c)) return TOK_NOTHING;
    return TOK_ERROR;

  case M_STRING:
    if (c == '"') return finish(M_AFTER_VALUE);
    if (c == '\\') {
      rd_mode = M_ESCAPE;
      return TOK_NOTHING;
    }
    return append(c) ? TOK_NOTHING : TOK_ERROR;

  case M_ESCAPE: {
    char out;
    if (c == 'n') out = '\n';
    else if (c == 'r') out = '\r';
    else if (c == '"' || c == '/' || c == '\\') out = c;
    else return TOK_ERROR;
    if (!append(out)) return TOK_ERROR;
    rd_mode = M_STRING;
    return TOK_NOTHING;
  }

  case M_AFTER_VALUE:
    if (c == ',') {
      rd_mode = M_KEY;
      return TOK_NOTHING;
    }
    if (c == '}') {
      rd_mode = M_AFTER_CLOSE;
      return TOK_CLOSE;
    }
    return isSpace(c) ? TOK_NOTHING : TOK_ERROR;

  case M_AFTER_CLOSE:
    if (c == '}') return TOK_CLOSE;
    if (c == ',') {
      rd_mode = M_KEY;
      return TOK_NOTHING;
    }
    if (isSpace(c)) return TOK_NOTHING;
    if (isKeyChar(c)) {
      // a key may follow a closing brace without a comma
      rd_mode = M_KEY;
      return inKey(c);
    }
    return TOK_ERROR;
  }
  return TOK_ERROR;
}

// Values take effect as they arrive, so after a false return the members read before the error
// already hold their new values. A key that no def() lists is skipped, and of a repeated key the
// last value stays.
bool ConfigSerializer::loadSerial(Stream& s) {
  Context ctx(s, READ);
  _context = &ctx;
  int depth = 0;
  Context::Token t;
  for (;;) {
    t = ctx.readNext();
    if (t == Context::TOK_END || t == Context::TOK_ERROR) break;
    if (t == Context::TOK_KEY) {
      ctx.setKey(depth, ctx.getToken());
    } else if (t == Context::TOK_VALUE) {
      // Top-level keys sit at depth 1, as the outer '{' has raised depth from 0. In {radio:{sf:8}}
      // "radio" is stored at 1 and "sf" at 2, where the section's def() calls compare.
      _depth = 1;
      structure();
    } else if (t == Context::TOK_OPEN) {
      if (depth == Context::MAX_DEPTH) {
        ctx.success = false;
        break;
      }
      depth++;
    } else if (t == Context::TOK_CLOSE) {
      if (depth == 0) {
        ctx.success = false;
        break;
      }
      depth--;
    }
  }
  if (depth != 0 || t == Context::TOK_ERROR) ctx.success = false;
  _context = nullptr;
  return ctx.success;
}

bool ConfigSerializer::saveSerial(Stream& s) {
  Context ctx(s, WRITE);
  _context = &ctx;
  s.write((uint8_t)'{');
  _first = true;
  structure();
  if (s.write((uint8_t)'}') != 1) ctx.success = false;
  _context = nullptr;
  return ctx.success;
}

void ConfigSerializer::writeComma() {
  if (_first) _first = false;
  else _context->file()->write((uint8_t)',');
}

bool ConfigSerializer::readingKey(const char* key) const {
  return _context->op() == READ && _context->keyMatch(_depth, key);
}

void ConfigSerializer::writeKey(const char* key, const char* sep) {
  writeComma();
  Stream* f = _context->file();
  f->write(key);
  f->write(sep);
}

void ConfigSerializer::writeFixed(double v, int digits) {
  if (v == 0) _context->file()->write("0");
  else _context->file()->print(v, digits);
}

void ConfigSerializer::def(const char* key, char* text, size_t capacity) {
  if (!_context || capacity == 0) return;
  if (_context->op() == READ) {
    if (!readingKey(key)) return;
    strncpy(text, _context->getToken(), capacity - 1);
    text[capacity - 1] = 0;
    return;
  }
  writeKey(key, ":\"");
  Stream* f = _context->file();
  for (size_t i = 0; i < capacity && text[i]; i++) {
    char c = text[i];
    if (c == '\n') f->write("\\n");
    else if (c == '\r') f->write("\\r");
    else if (c == '"') f->write("\\\"");
    else if (c == '\\') f->write("\\\\");
    else f->write((uint8_t)c);
  }
  f->write((uint8_t)'"');
}

// Integers are read as a long and cut to the member's width, and written in
// decimal (with a sign only when negative).
template <typename T> void ConfigSerializer::defInteger(const char* key, T& v) {
  if (!_context) return;
  if (_context->op() == READ) {
    if (readingKey(key)) v = (T)atol(_context->getToken());
    return;
  }
  writeKey(key, ":");
  _context->file()->print((long)v);
}

void ConfigSerializer::def(const char* key, uint8_t& v) { defInteger(key, v); }
void ConfigSerializer::def(const char* key, int8_t& v) { defInteger(key, v); }
void ConfigSerializer::def(const char* key, uint16_t& v) { defInteger(key, v); }
void ConfigSerializer::def(const char* key, uint32_t& v) { defInteger(key, v); }

void ConfigSerializer::def(const char* key, float& v) {
  if (!_context) return;
  if (_context->op() == READ) {
    if (readingKey(key)) v = strtof(_context->getToken(), nullptr);
    return;
  }
  writeKey(key, ":");
  writeFixed((double)v, 4);
}

void ConfigSerializer::def(const char* key, double& v) {
  if (!_context) return;
  if (_context->op() == READ) {
    if (readingKey(key)) v = strtod(_context->getToken(), nullptr);
    return;
  }
  writeKey(key, ":");
  writeFixed(v, 6);
}

// A section has its own _depth, _first and _context, and borrows the context for this call only.
// When writing, its _first starts true so that no comma follows the '{'; the parent's was already
// cleared by writeKey().
void ConfigSerializer::def(const char* key, ConfigSerializer& section) {
  if (!_context) return;
  if (_context->op() == READ) {
    if (!readingKey(key)) return;
    section._context = _context;
    section._depth = (int8_t)(_depth + 1);
    section.structure();
    section._context = nullptr;
    return;
  }
  writeKey(key, ":{");
  section._context = _context;
  section._first = true;
  section.structure();
  section._context = nullptr;
  if (_context->file()->write((uint8_t)'}') != 1) _context->success = false;
}
