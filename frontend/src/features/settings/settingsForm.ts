import type { SettingsPatch, SettingsView } from '../../ipc/types';

export interface SettingsForm {
  defaultRate: string;
  /** Kept from the loaded settings; never shown and never sent. */
  defaultBalance: string;
  exposureCapital: string;
  ocrEngine: string;
  cloudOcrProvider: string;
  apiKeyQwenVl: string;
  apiKeyClaudeVision: string;
  apiKeyBaidu: string;
  apiKeyGptProxy: string;
  gptProxyBaseUrl: string;
  gptProxyModel: string;
}

export const ENGINE_OPTIONS = [
  { value: 'local', label: '本地（GPT 中转）' },
  { value: 'cloud', label: '云端' },
] as const;

export const PROVIDER_OPTIONS = [
  { value: 'qwen-vl', label: '通义千问 VL（qwen-vl）', key: 'apiKeyQwenVl' },
  { value: 'claude-vision', label: 'Claude Vision（claude-vision）', key: 'apiKeyClaudeVision' },
  { value: 'baidu', label: '百度（baidu）', key: 'apiKeyBaidu' },
] as const;

const loadedCapital = (s: SettingsView) => s.exposureCapital ?? '0.00';
const loadedProvider = (s: SettingsView) => s.cloudOcrProvider ?? 'qwen-vl';
const loadedModel = (s: SettingsView) => s.gptProxyModel ?? 'gpt-4o';

export function formFromSettings(s: SettingsView): SettingsForm {
  return {
    defaultRate: s.defaultRate,
    defaultBalance: s.defaultBalance,
    exposureCapital: loadedCapital(s),
    ocrEngine: s.ocrEngine,
    cloudOcrProvider: loadedProvider(s),
    apiKeyQwenVl: '',
    apiKeyClaudeVision: '',
    apiKeyBaidu: '',
    apiKeyGptProxy: '',
    gptProxyBaseUrl: s.gptProxyBaseUrl ?? '',
    gptProxyModel: loadedModel(s),
  };
}

export function isValidExposureCapital(text: string): boolean {
  const trimmed = text.trim();
  return trimmed !== '' && /^\d+(?:\.\d{1,2})?$/.test(trimmed) && Number.isFinite(Number(trimmed)) && Number(trimmed) >= 0;
}

// The patch members that change the local engine's set-up; only a patch with one of them has
// to satisfy the local-engine rules, so the defaults do not stand in the way of other changes.
const ENGINE_MEMBERS: (keyof SettingsPatch)[] = ['ocrEngine', 'gptProxyBaseUrl', 'gptProxyModel', 'cloudApiKeyGptProxy'];

/** The first rule the form breaks, as the text to show; null when it may be saved. */
export function validateSettings(form: SettingsForm, loaded: SettingsView): string | null {
  if (!isValidExposureCapital(form.exposureCapital)) {
    return 'DOMAIN_ERROR: exposureCapital 必须是非负金额字符串（最多两位小数）';
  }
  const patch = buildSettingsPatch(form, loaded);
  if (form.ocrEngine === 'local' && ENGINE_MEMBERS.some((member) => member in patch)) {
    if (form.gptProxyBaseUrl.trim() === '') return 'DOMAIN_ERROR: gptProxyBaseUrl 为必填项（ocrEngine=local）';
    if (loaded.cloudApiKeyPresent?.['gpt-proxy'] !== true && form.apiKeyGptProxy.trim() === '') {
      return 'DOMAIN_ERROR: 本地 OCR 必须配置 gpt-proxy API Key';
    }
  }
  return null;
}

/**
 * Only what changed, plus every key typed in whether or not its section is shown. The capital,
 * the keys, the base URL and the model go trimmed; the rate goes as typed.
 */
export function buildSettingsPatch(form: SettingsForm, loaded: SettingsView): SettingsPatch {
  const patch: SettingsPatch = {};
  if (form.defaultRate !== loaded.defaultRate) patch.defaultRate = form.defaultRate;
  const capital = form.exposureCapital.trim();
  if (capital !== loadedCapital(loaded)) patch.exposureCapital = capital;
  if (form.ocrEngine !== loaded.ocrEngine) patch.ocrEngine = form.ocrEngine;
  if (form.cloudOcrProvider !== loadedProvider(loaded)) patch.cloudOcrProvider = form.cloudOcrProvider;
  const keys: [keyof SettingsForm, keyof SettingsPatch][] = [
    ['apiKeyQwenVl', 'cloudApiKeyQwenVl'],
    ['apiKeyClaudeVision', 'cloudApiKeyClaudeVision'],
    ['apiKeyBaidu', 'cloudApiKeyBaidu'],
    ['apiKeyGptProxy', 'cloudApiKeyGptProxy'],
  ];
  for (const [field, member] of keys) {
    const key = form[field].trim();
    if (key !== '') patch[member] = key;
  }
  const baseUrl = form.gptProxyBaseUrl.trim();
  if (baseUrl !== (loaded.gptProxyBaseUrl ?? '').trim()) patch.gptProxyBaseUrl = baseUrl;
  const model = form.gptProxyModel.trim();
  if (model !== loadedModel(loaded).trim()) patch.gptProxyModel = model;
  return patch;
}
