#pragma once
// Reads and writes a record as compact brace-and-key text, e.g.
// {name:"x",radio:{sf:8}}. A record lists its members once, in structure(),
// and the same listing serves both directions.
#include <Stream.h>
#include <stddef.h>
#include <stdint.h>

class ConfigSerializer {
public:
  enum OP { READ = 0, WRITE = 1 };

  class Context {
  public:
    enum Token { TOK_END, TOK_KEY, TOK_VALUE, TOK_OPEN, TOK_CLOSE, TOK_NOTHING, TOK_ERROR };
    static constexpr int MAX_DEPTH = 7;

    Context(Stream& stream, OP op);
    OP op() const { return _op; }
    Stream* file() { return _f; }
    // Consumes one character (or the pushed-back one) and reports what it completed.
    Token readNext();
    const char* getToken() const { return rd_buf; }
    bool keyMatch(int depth, const char* key) const;
    void setKey(int depth, const char* key);

  private:
    enum Mode : uint8_t { M_START, M_KEY, M_VALUE, M_STRING, M_ESCAPE, M_AFTER_VALUE, M_AFTER_CLOSE };
    Token finish(Mode next);
    bool append(char c);
    Token inKey(char c);

    Stream* _f;
    OP _op;
    uint8_t rd_len;
    uint8_t rd_mode;
    char pending;
    char rd_buf[128];
    char _keys[8][16];

  public:
    bool success;
  };

  ConfigSerializer() : _first(false), _depth(0), _context(nullptr) {}
  virtual void structure() = 0;

  bool saveSerial(Stream& s);
  bool loadSerial(Stream& s);

protected:
  ~ConfigSerializer() = default;

  void def(const char* key, char* text, size_t capacity);
  void def(const char* key, uint8_t& v);
  void def(const char* key, int8_t& v);
  void def(const char* key, uint16_t& v);
  void def(const char* key, uint32_t& v);
  void def(const char* key, float& v);
  void def(const char* key, double& v);
  void def(const char* key, ConfigSerializer& section);
  void writeComma();

  bool _first;
  int8_t _depth;
  Context* _context;

private:
  // In reading mode: whether the current value belongs to `key` at this record's level.
  bool readingKey(const char* key) const;
  template <typename T> void defInteger(const char* key, T& v);
  void writeKey(const char* key, const char* sep);
  void writeFixed(double v, int digits);
};
