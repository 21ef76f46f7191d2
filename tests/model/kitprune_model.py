"""Reference model of one whole kitprune run.

run_model(files, dirs, words, stdin, env) gives the bytes kitprune writes to standard
output, its exit status (0 or 255), the files of the directory afterwards and the notes
it writes to standard error (lines that change neither of the others). files maps
relative paths to contents; dirs is the set of subdirectories that exist. Only the
standard library is used, and nothing here touches the real file system.
"""

import os

BLANK = 32
CRLF = b"\r\n"
SET_LENGTHS = {"b01": 82, "b02": 249, "b03": 56, "b04": 32, "b05": 24, "b06": 16}
SEPARATORS = b"\\:/"


class ErrorStop(Exception):
  """An unguarded failure: the "*ERR*" line and exit status 255."""

  def __init__(self, number, description):
    super().__init__(number)
    self.number = number
    self.description = description


class FailureStop(Exception):
  """The failure stop: the line "1" and exit status 255."""


class Abort(Exception):
  """The abort path of the run driver."""


# --- text utilities ---------------------------------------------------------


def pad(text, length):
  return text[:length] + b" " * (length - len(text))


def significant(code):
  return 32 < code < 127


def significant_length(text):
  for p in range(len(text), 0, -1):
    if significant(text[p - 1]):
      return p
  return 0


def cut(text):
  return text[:significant_length(text)]


def name_part_start(text):
  for p in range(significant_length(text), 0, -1):
    if text[p - 1] in SEPARATORS:
      return p + 1
  return 1


def extension_dot_position(text):
  q = text.find(b".", name_part_start(text) - 1)
  return q + 1 if q >= 0 else 0


def all_blank(text):
  return all(c == BLANK for c in text)


def left_justify(text):
  for p, c in enumerate(text):
    if c != BLANK:
      return text[p:] + b" " * p
  return text


# --- text-coded integers ----------------------------------------------------


def decode_int(field):
  """Returns (status, value): status 0, or 7 for a field that is not a number."""
  pos, n = 0, len(field)
  while pos < n and field[pos] == BLANK:
    pos += 1
  negative = signed = False
  if pos < n and field[pos] in b"+-":
    negative, signed = field[pos] == ord("-"), True
    pos += 1
  digits = value = 0
  for c in field[pos:]:
    if c == BLANK:
      continue
    if 48 <= c <= 57:
      value = value * 10 + c - 48
      digits += 1
      continue
    return 7, 0
  if signed and digits == 0:
    return 7, 0
  value = -value if negative else value
  if not -2**31 <= value < 2**31:
    return 37, 0
  return 0, value


def must_decode(field):
  status, value = decode_int(field)
  if status:
    raise ErrorStop(status, "number field does not decode")
  return value


def encode_int(value, width):
  digits = str(abs(value)).encode()
  if value >= 0:
    if len(digits) > width:
      return b"*" * width
    return b" " * (width - len(digits)) + digits
  if len(digits) >= width:
    return b"*" * width
  return b" " * (width - 1 - len(digits)) + b"-" + digits


# --- console ----------------------------------------------------------------


class Console:
  """Standard output as collected bytes and standard input as a pipe."""

  def __init__(self, stdin):
    self.out = bytearray()
    self.data = stdin
    self.pos = 0
    self.ended = False
    self.name_length = 0

  def write_line(self, text):
    self.out += text + CRLF

  def show_line(self, text):
    self.write_line(cut(text))

  def write_prompt(self, text):
    self.out += b" " + text

  def read_line(self, length):
    if self.ended or self.pos >= len(self.data):
      raise ErrorStop(9, "end of file on standard input")
    start = self.pos
    if self.data[start] == 26:
      self.ended = True
      raise ErrorStop(9, "end of file on standard input")
    end = start
    while end < len(self.data) and self.data[end] not in (10, 26):
      end += 1
    line = self.data[start:end]
    if end < len(self.data) and self.data[end] == 26:
      self.ended = True  # a Ctrl-Z after characters ends the line and the input
      self.pos = end + 1
    else:
      if end < len(self.data) and line.endswith(b"\r"):
        line = line[:-1]
      self.pos = end + 1
    # The length up to the last byte that is neither a blank nor a control character,
    # over the whole line.
    self.name_length = max((i + 1 for i, c in enumerate(line) if c > 32 and c != 127), default=0)
    line = line[:1024]
    return pad(line, length)

  def fixed(self, code):
    texts = {
        1: b"Cannot open scratch file",
        2: b"Working ...",
        3: b"Program aborted.",
        4: b"Ambiguous expressions:",
        5: b"Someone is using output binary files",
        6: b"Too many elements for dimensions of vectors",
    }
    self.show_line(pad(texts.get(code, b" "), 80))

  def message(self, code, t):
    pieces = {
        1: [b"Missing file ", t],
        2: [b"Cannot open file ", t],
        3: [b"Cannot delete file ", t],
        7: [b"# ", cut(t), b" V.1.0", b" #"],
        9: [b"Removing application ", t],
        11: [b"Principal binary files ", cut(t), b".b0#"],
        12: [b"Output binary files ", cut(t), b".b0#"],
        13: [t, b"(comando)"],
        14: [t, b"(menu)"],
    }.get(code, [t])
    self.show_line(pad(b"".join(pieces), 512))


# --- the file system as seen by the run -------------------------------------


class FileSystem:
  """The directory's files; record files are read and written by record number."""

  def __init__(self, files, dirs):
    self.files = dict(files)
    self.dirs = set(dirs)

  @staticmethod
  def resolve(name):
    """The path a file name opens: leading blanks skipped, relative to the directory."""
    text = cut(name).lstrip(b" ")
    if not text:
      return None
    path = os.path.normpath(text.decode("latin-1"))
    if path.startswith("/") or path.startswith(".."):
      return None
    return path

  def parent_exists(self, path):
    parent = os.path.dirname(path)
    return parent == "" or parent in self.dirs

  def can_create(self, path):
    return (path is not None and self.parent_exists(path) and path not in self.dirs
            and path != ".")


def read_record(data, length, k, n):
  """Status and the first n bytes of record k: 0, -1 (no such record) or 23."""
  if k < 1:
    return 25, None
  if (k - 1) * length >= len(data):
    return -1, None
  record = data[(k - 1) * length:k * length]
  if len(record) < n:
    return 23, None
  return 0, record[:n]


def must_read(data, length, k, n):
  status, record = read_record(data, length, k, n)
  if status == -1:
    raise ErrorStop(9, "end of file")
  if status:
    raise ErrorStop(status, "record too short")
  return record


def records_of(data, length):
  """The whole records of a file and whether a cut-short record follows them."""
  whole = len(data) // length
  records = [data[i * length:(i + 1) * length] for i in range(whole)]
  return records, len(data) % length != 0


# --- the run ----------------------------------------------------------------

PRINCIPAL_PROMPT = b"Name without extension of principal binary files["
OUTPUT_PROMPT = b"Name without extension of output binary files:["
APPLICATION_PROMPT = b"Name of application you want remove (case sensitive):"
MARKER = b"#1"


def file_stem(base):
  """A base name as it names files: cut after its last byte that is neither a blank, a
  control character nor DEL, so that a name ending in a letter above 127 keeps it."""
  for p in range(len(base), 0, -1):
    if 32 < base[p - 1] != 127:
      return base[:p]
  return b""


def set_file_name(base, extension):
  """Never cut at 80: a long base name must not give six files of one name."""
  name = file_stem(base) + b"." + extension.encode()
  return pad(name, max(80, len(name)))


def argument_text(word):
  text = bytearray()
  for c in word[:80]:
    if c < 32:
      break
    text.append(c)
  return pad(bytes(text), 80)


def base_name_rule(answer, current):
  if all_blank(answer):
    return current
  k = extension_dot_position(answer)
  if k == 1:
    answer = pad(b"", 80)
  elif k > 1:
    answer = pad(answer[:k - 1], 80)
  return current if all_blank(answer) else answer


SET_EXTENSIONS = [b"." + extension.encode() for extension in SET_LENGTHS]


def dropped_note(answer, base):
  """The note for an answer whose part after the dot, which the base-name rule drops, is no
  extension of a set; None when there is none to give."""
  if all_blank(answer):
    return None
  k = extension_dot_position(answer)
  given = cut(answer)
  if k == 0 or given[k - 1:] in SET_EXTENSIONS:
    return None
  return b'%s: "%s" is dropped; the set is %s' % (given, given[k - 1:], cut(base))


MAX_WORDS = 9
SHOWN_OPTION = 40


def unusable_word_line(words):
  """The refusal line for words that a run could only misread, or None. The count comes
  first, then each word in order: one beginning with "-" is an option, one of 80 bytes or
  more is too long."""
  if len(words) > MAX_WORDS:
    return (b"Too many command-line words: %d given, at most %d (see kitprune --help)" %
            (len(words), MAX_WORDS))
  for i, word in enumerate(words, 1):
    if word.startswith(b"-"):
      shown = bytes(63 if c < 32 or c == 127 else c for c in word[:SHOWN_OPTION])
      if len(word) > SHOWN_OPTION:
        shown += b"..."
      return (b"Command-line word %d is an option, not a name: %s (see kitprune --help)" %
              (i, shown))
    if len(word) >= 80:
      return b"Command-line word %d is too long: names are at most 79 bytes" % i
  return None


class Run:

  def __init__(self, files, dirs, words, stdin, env, held):
    self.fs = FileSystem(files, dirs)
    self.held = set(held)
    self.words = list(words)
    self.count = len(self.words) + 1
    self.notes = []
    self.console = Console(stdin)
    self.env = env
    self.status = 1
    self.heading_shown = False

  # scratch copies live in the model as lists of whole records
  def scratch_name(self, channel):
    value = self.env.get(str(channel).encode())
    if value is None:
      value = b"FOR%03d" % channel
    return value

  def create_scratch(self, channel):
    path = FileSystem.resolve(self.scratch_name(channel))
    if not self.fs.can_create(path):
      self.console.fixed(1)
      return False
    self.fs.files.pop(path, None)  # a file left under the scratch name is replaced
    return True

  def open_existing(self, name):
    """Contents of an existing file, or None after "Missing file"."""
    path = FileSystem.resolve(name)
    if path is None or path not in self.fs.files:
      self.console.message(1, name)
      return None
    return self.fs.files[path]

  def open_new(self, name):
    path = FileSystem.resolve(name)
    if not self.fs.can_create(path):
      self.console.message(2, name)
      return None
    if path in self.held and path in self.fs.files:
      # another process holds the old file open: it cannot be deleted
      self.console.message(3, name)
      return None
    return path

  def prompt(self, text):
    self.console.write_prompt(cut(text))
    return self.console.read_line(80)

  def base_prompt(self, lead, current):
    work = pad((lead + cut(current) + b"]: ")[:80], 80)
    answer = self.prompt(work)
    if self.console.name_length >= 80:
      self.console.write_line(b"Answer is too long: names are at most 79 bytes")
      raise FailureStop()
    return answer

  def take_base_name(self, answer, current):
    base = base_name_rule(answer, current)
    note = dropped_note(answer, base)
    if note is not None:
      self.notes.append(note)
    return base

  def main(self):
    con = self.console
    if self.words == [b"--version"]:
      con.write_line(b"kitprune 1.0")
      return
    line = unusable_word_line(self.words)
    if line is not None:
      con.write_line(line)
      raise FailureStop()
    # 1. Names
    self.principal = pad(b"qv3", 80)
    if self.count >= 2:
      answer = argument_text(self.words[0])
    else:
      answer = self.base_prompt(PRINCIPAL_PROMPT, self.principal)
    self.principal = self.take_base_name(answer, self.principal)
    self.output = self.principal
    if self.count >= 3:
      answer = argument_text(self.words[1])
    else:
      answer = self.base_prompt(OUTPUT_PROMPT, self.output)
    self.output = self.take_base_name(answer, self.output)
    # 2. Announcement
    con.message(7, pad(b"kitprune", 80))
    con.message(11, self.principal)
    con.message(12, self.output)
    con.fixed(2)
    try:
      self.applications()  # steps 3 to 7
    except Abort:
      con.write_line(b"\x07")
      con.fixed(3)
      self.status = 1
    if self.status == 1:
      raise FailureStop()

  def applications(self):
    con = self.console
    # 3. Scratch copies
    if not self.create_scratch(40):
      raise Abort()
    if not self.create_scratch(41):
      raise Abort()
    data = self.open_existing(set_file_name(self.principal, "b01"))
    if data is None:
      raise Abort()
    self.b01, short = records_of(data, 82)
    if short:
      raise Abort()
    data = self.open_existing(set_file_name(self.principal, "b02"))
    if data is None:
      raise Abort()
    self.b02, short = records_of(data, 249)
    if short:
      raise Abort()
    self.status = 0
    # 4. Applications: the names of the command line in turn, or answers until a blank one
    b01_changed = b02_changed = False
    removed = []
    names = list(self.words[2:])
    while True:
      if self.count >= 4:
        if not names:
          break
        answer = argument_text(names.pop(0))
        con.message(9, answer)
        if all_blank(answer):
          continue  # an empty word names nothing
        if b01_changed and self.application_run() is None:
          self.notes.append(cut(answer) + b": no application of that name")
          continue  # the last application is gone: nothing is left to find
      else:
        self.status = self.list_applications()
        if self.status == 2:
          break
        answer = self.prompt(pad(APPLICATION_PROMPT, 80))
        if all_blank(answer):
          break
      if self.output_files_in_use():
        self.status = 1
        break
      number, self.status = self.remove_application_record(answer)
      if self.status == 0:
        removed.append(answer)
        b01_changed = True
        self.status = self.remove_application_commands(number)
        if self.status == 0:
          b02_changed = True
      if self.status == 2 and self.count >= 4:
        self.notes.append(cut(answer) + b": no application of that name")
      if self.status == 1:
        break
    # 5. Decision
    if not b01_changed or self.status == 1:
      return
    self.note_names_that_remain(removed)
    self.status = 1
    self.output_stage(b02_changed)

  def output_files_in_use(self):
    """True (after message 5) when another process holds the output ".b03" file."""
    stem = file_stem(self.output)
    path = FileSystem.resolve(stem + b".b03")
    # Held by another process, or a directory: the exclusive open is refused.
    held = path in self.fs.files and path in self.held
    if path is None or not (held or path in self.fs.dirs):
      return False
    self.console.fixed(5)
    return True

  # --- application records ----------------------------------------------------

  def application_run(self):
    """(record number, columns 3-82) of each record of the application run."""
    first = 0
    for k, record in enumerate(self.b01, 1):
      if record[:2] == MARKER:
        first = k
        break
    if first == 0:
      return None
    run = []
    for k in range(first, len(self.b01) + 1):
      record = self.b01[k - 1]
      if record[:2] != MARKER:
        break
      run.append((k, record[2:82]))
    return run

  def list_applications(self):
    run = self.application_run() or []
    for _, text in run:
      self.console.message(0, text)
    return 0 if run else 2

  def find_application(self, answer):
    """(number, record) of the first application of the run the answer names: (0, 0) for
    none; None where no record has the marker."""
    wanted = left_justify(answer[:20])
    run = self.application_run()
    if run is None:
      return None
    for k, text in run:
      status, value = decode_int(text[0:4])
      if status:
        continue
      if left_justify(text[4:24]) == wanted:
        return value, k
    return 0, 0

  def note_names_that_remain(self, answers):
    """A note for each removed name that another application still carries, where naming
    it again would remove it: its record in the .b01 the run writes."""
    seen = []
    for answer in answers:
      if answer in seen:
        continue
      seen.append(answer)
      found = self.find_application(answer)
      if found is not None and found[0] != 0:
        self.notes.append(b"another application named " + cut(answer) + b" remains at record " +
                          str(found[1]).encode() + b"; name it again to remove it")

  def remove_application_record(self, answer):
    found = self.find_application(answer)
    if found is None:
      return 0, 1
    number, match = found
    if number == 0:
      return 0, 2
    if not self.create_scratch(50):
      return 0, 1
    del self.b01[match - 1]
    return number, 0

  # --- command records --------------------------------------------------------

  def remove_application_commands(self, number):
    if not self.create_scratch(51):
      return 1
    data = b"".join(self.b02)
    header = must_read(data, 249, 1, 249)
    n = must_decode(header[0:4])
    if n == 1:
      return 0
    kept, found = [], False
    for i in range(2, n + 1):
      record = must_read(data, 249, i, 249)
      kind = must_decode(record[96:100])
      app = must_decode(record[104:108])
      if kind in (25, 26) and app == number:
        found = True
      else:
        kept.append(record)
    if not found:
      return 0
    self.b02 = [pad(encode_int(len(kept) + 1, 4), 249)] + kept
    return 0

  # --- output stage: all files staged, applied only when every step succeeded ---

  def same_set(self):
    if self.principal == self.output:
      return True
    for extension in SET_LENGTHS:
      a = FileSystem.resolve(set_file_name(self.principal, extension))
      b = FileSystem.resolve(set_file_name(self.output, extension))
      if a is None or a != b:
        return False
    return True

  def output_stage(self, b02_changed):
    staged = {}
    name = set_file_name(self.output, "b01")
    path = self.open_new(name)
    if path is None:
      raise Abort()
    staged[path] = b"".join(self.b01)
    name = set_file_name(self.output, "b02")
    path = self.open_new(name)
    if path is None:
      raise Abort()
    staged[path] = b"".join(self.b02)
    if not self.same_set():
      for extension in ("b03", "b04", "b05", "b06"):
        if extension == "b05" and b02_changed:
          continue
        length = SET_LENGTHS[extension]
        data = self.open_existing(set_file_name(self.principal, extension))
        if data is None:
          raise Abort()
        path = self.open_new(set_file_name(self.output, extension))
        if path is None:
          raise Abort()
        records, short = records_of(data, length)
        if short:
          raise Abort()
        staged[path] = b"".join(records)
    if b02_changed:
      view = dict(self.fs.files)
      view.update(staged)

      def existing(extension):
        file_name = set_file_name(self.output, extension)
        path = FileSystem.resolve(file_name)
        if path is None or path not in view:
          self.console.message(1, file_name)
          raise Abort()
        return view[path]

      commands = existing("b02")
      menus = existing("b03")
      path = self.open_new(set_file_name(self.output, "b05"))
      if path is None:
        raise Abort()
      index, status = self.rebuild_expression_index(commands, menus)
      staged[path] = index
      if status != 0:
        raise Abort()
    self.fs.files.update(staged)
    self.status = 0

  # --- expression index -------------------------------------------------------

  @staticmethod
  def append_index_entries(source, length, index, kind):
    n = must_decode(must_read(source, length, 1, 16)[0:4])
    if n == 1:
      return
    m = must_decode(index[0][0:4])
    for i in range(2, n + 1):
      name = must_read(source, length, i, 16)
      m += 1
      entry = name + encode_int(kind, 4) + encode_int(i, 4)
      if m - 1 < len(index):
        index[m - 1] = entry
      else:
        index.append(entry)
    index[0] = pad(encode_int(m, 4), 24)

  def rebuild_expression_index(self, commands, menus):
    index = [pad(encode_int(1, 4), 24)]
    self.append_index_entries(commands, 249, index, 1)
    self.append_index_entries(menus, 56, index, 8)
    n = must_decode(index[0][0:4])
    status = 0
    if n > 2:
      if n > 3000:
        self.console.fixed(6)
        return b"".join(index), 1
      slots = [None, None] + [index[k - 1] for k in range(2, n + 1)]
      sort_slots(slots, n, 16)
      for k in range(2, n + 1):
        index[k - 1] = slots[k]
      self.check_ambiguous_expressions(index, commands)
    return b"".join(index), status

  def check_ambiguous_expressions(self, index, commands):
    n = must_decode(index[0][0:4])
    if n <= 2:
      return

    def entry(k):
      record = index[k - 1]
      name = record[0:16]
      return (name, must_decode(record[16:20]), must_decode(record[20:24]),
              name[15], significant_length(name[0:15]))

    previous = entry(2)
    for k in range(3, n + 1):
      current = entry(k)
      if current[4] < 3:
        continue
      m = min(previous[4], current[4])
      ambiguous = previous[0][:m] == current[0][:m]
      if ambiguous and previous[1] == 1 and current[1] == 1 and previous[3] != current[3]:
        first = must_read(commands, 249, previous[2], 249)[96:112]
        second = must_read(commands, 249, current[2], 249)[96:112]
        if first == second:
          ambiguous = False
      if ambiguous:
        self.report_pair(previous[0], previous[1], current[0], current[1])
      previous = current

  def report_pair(self, first, first_kind, second, second_kind):
    if not self.heading_shown:
      self.console.fixed(4)
      self.heading_shown = True
    for name, kind in ((first, first_kind), (second, second_kind)):
      if kind == 1:
        self.console.message(13, name)
      elif kind == 8:
        self.console.message(14, name)
      else:
        self.console.message(0, name + b"( outdat = " + encode_int(kind, 2) + b" )")


def sort_slots(slots, n, key):
  """The quicksort of the expression index, slots 2 to n, with its exact exchanges."""
  stack = [(2, n)]
  while stack:
    low, high = stack.pop()
    while True:
      i, j = low, high
      pivot = slots[(low + high) // 2][:key]
      while True:
        while slots[i][:key] < pivot:
          i += 1
        while pivot < slots[j][:key]:
          j -= 1
        if i <= j:
          slots[i], slots[j] = slots[j], slots[i]
          i += 1
          j -= 1
        if i > j:
          break
      if i < high:
        stack.append((i, high))
      high = j
      if not low < high:
        break


def run_model(files, dirs, words, stdin, env, held=()):
  """Expected (stdout bytes, exit status, files afterwards, notes) of one run. The notes
  are the standard error lines "kitprune: ..." (with their line ends) that come before any
  reason of a failure.

  held lists the paths that another process holds open while the program runs.
  """
  run = Run(files, dirs, words, stdin, env, held)
  status = 0
  try:
    run.main()
  except FailureStop:
    run.console.write_line(b"1")
    status = 255
  except ErrorStop as stop:
    run.console.write_line(b"*ERR* IO-%02d %s" % (stop.number, stop.description.encode()))
    status = 255
  notes = b"".join(b"kitprune: " + note + b"\n" for note in run.notes)
  return bytes(run.console.out), status, run.fs.files, notes


def self_check():
  """Worked examples that the model must reproduce; raises AssertionError otherwise."""
  for text, length, start, dot in [(b"", 0, 1, 0), (b"qv3", 3, 1, 0), (b"qv3.b01", 7, 1, 4),
                                   (b"C:\\DATA\\qv3.b01", 15, 9, 12), (b"..\\qv3", 6, 4, 0),
                                   (b"a.b.c", 5, 1, 2), (b".b01", 4, 1, 1), (b"dir\\", 4, 5, 0),
                                   (b"A:", 2, 3, 0), (b"data/x.y/qv3", 12, 10, 0)]:
    padded = pad(text, 80) if text else text
    assert significant_length(padded) == length, text
    assert name_part_start(padded) == start, text
    assert extension_dot_position(padded) == dot, text
  for value, width, coded in [(0, 4, b"   0"), (9999, 4, b"9999"), (10000, 4, b"****"),
                              (-5, 4, b"  -5"), (-999, 4, b"-999"), (-1000, 4, b"****"),
                              (5, 2, b" 5"), (-9, 2, b"-9"), (-10, 2, b"**")]:
    assert encode_int(value, width) == coded, value
  for coded, result in [(b"    ", (0, 0)), (b"7   ", (0, 7)), (b" 1 2", (0, 12)),
                        (b"  -7", (0, -7)), (b"+  3", (0, 3)), (b"  - ", (7, 0)),
                        (b"12a ", (7, 0)), (b"1,2 ", (7, 0)), (b"1.0 ", (7, 0))]:
    assert decode_int(coded) == result, coded
  for count, order in [(2, [3, 2]), (3, [4, 3, 2]), (4, [4, 5, 2, 3])]:
    slots = [None, None] + [b"SAME" + b" " * 12 + b"   1" + encode_int(k, 4)
                            for k in range(2, count + 2)]
    sort_slots(slots, count + 1, 16)
    assert [int(s[20:24]) for s in slots[2:]] == order, count
  assert base_name_rule(pad(b"qv3.b02", 80), pad(b"x", 80)) == pad(b"qv3", 80)
  assert base_name_rule(pad(b".b01", 80), pad(b"x", 80)) == pad(b"x", 80)
  assert left_justify(b"  AB") == b"AB  " and left_justify(b"\tAB") == b"\tAB"
  assert (dropped_note(pad(b"res.new", 80), pad(b"res", 80)) ==
          b'res.new: ".new" is dropped; the set is res')
  assert dropped_note(pad(b"qv3.b06", 80), pad(b"qv3", 80)) is None
  assert dropped_note(pad(b".b01", 80), pad(b"qv3", 80)) is None
  assert unusable_word_line([b"qv3"] * 10).startswith(b"Too many command-line words: 10 given")
  assert unusable_word_line([b"qv3", b"-\x1bx"]) == (
      b"Command-line word 2 is an option, not a name: -?x (see kitprune --help)")
  assert unusable_word_line([b"q" * 80, b"-v"]).startswith(b"Command-line word 1 is too long")
  assert unusable_word_line([b"q" * 79] * 9) is None
