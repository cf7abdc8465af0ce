// One line per MCP tool: what it is for and when an agent should call it (the README
// has the same list).
export const TOOLS = [
  ["locate", "Where is X? Answers only file references (no text), about ten times cheaper than a search; call it first for file-location questions."],
  ["spread_search_context", "The main recall: best matches plus their neighbouring chunks and linked notes, with roles; call it before working on a topic (max_chars 256 for a quick overview)."],
  ["search_context", "Plain similarity search returning the top matches with their text; when neighbours are not wanted."],
  ["search_keywords", "Search by words, for exact names: a function, type or file name, an error text. Identifiers are split, so \"switch\" or \"project store\" find ProjectStore::switch_to. Works without the embedding service."],
  ["search_knowledge", "HyDE search: a chat model writes a hypothetical answer that is searched for; use when spread_search_context finds nothing (abstract or cross-language questions)."],
  ["search_inferences", "Only past conclusions ([INFERENCE:] notes); rarely needed, spread search already includes them."],
  ["search_plans", "Only stored implementation plans; call before starting an implementation to reuse a similar plan."],
  ["add_knowledge", "Store a text as knowledge chunks, with file references (absolute path and line range) when it concerns code."],
  ["save_inference", "Store a conclusion reached after solving a non-trivial problem, with the files it concerns."],
  ["save_plan", "Store an approved implementation plan (title and full markdown)."],
  ["refresh_source", "After a [source STALE: …] result: re-read the range, correct the knowledge, then call this to store the new hash."],
  ["enqueue", "Add a research task to the project's queue for later."],
  ["get_next_task", "Take the next pending task from the queue; call after finishing the current one."],
  ["complete_task", "Mark the current queue task done (task_id), then call get_next_task again."],
];
