import { useEffect, useState, type ReactNode } from 'react';
import { checkForUpdates, getAppVersion, getSettings, updateSettings } from '../../ipc/commands';
import { codedMessage } from '../../ipc/errors';
import type { SettingsView } from '../../ipc/types';
import { Button } from '../../ui/Button';
import { Dialog, DialogFooter, DialogHeader, ErrorBox, NoticeBox } from '../../ui/Dialog';
import {
  buildSettingsPatch,
  ENGINE_OPTIONS,
  formFromSettings,
  PROVIDER_OPTIONS,
  validateSettings,
  type SettingsForm,
} from './settingsForm';

const inputClass =
  'w-full rounded-lg border border-line bg-page px-3 py-1.5 text-sm text-fg outline-none placeholder:text-fg-dim focus:border-accent';
// Room for the arrow the stylesheet draws at the right end.
const selectClass = `${inputClass} pr-9`;

// Each section is one row, its title beside its fields, so that the whole form of either engine
// fits the window's height with the footer on screen.
function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="grid grid-cols-[10rem_minmax(0,1fr)] gap-x-4 border-t border-line pt-3 first:border-t-0 first:pt-0">
      <h3 className="pt-1 text-sm font-semibold text-fg-2">{title}</h3>
      <div className="flex min-w-0 flex-col gap-2">{children}</div>
    </section>
  );
}

function Field({ label, children, extra }: { label: string; children: ReactNode; extra?: ReactNode }) {
  return (
    <label className="flex min-w-0 flex-col gap-1 text-xs text-fg-2">
      <span className="flex items-center gap-2">
        <span>{label}</span>
        {extra}
      </span>
      {children}
    </label>
  );
}

function KeyBadge({ present }: { present: boolean }) {
  return present ? <span className="text-ok">已配置 ✓</span> : <span className="text-warn">未配置 ⚠</span>;
}

export function SettingsDialog({
  onClose,
  onExport,
  onImport,
}: {
  onClose: () => void;
  onExport: () => void;
  onImport: () => void;
}) {
  const [loaded, setLoaded] = useState<SettingsView | null>(null);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [version, setVersion] = useState('加载中...');

  useEffect(() => {
    let live = true;
    setNotice(null);
    setLoading(true);
    setError(null);
    getSettings()
      .then((s) => {
        if (!live) return;
        setLoaded(s);
        setForm(formFromSettings(s));
      })
      .catch((e: unknown) => live && setError(codedMessage(e)))
      .finally(() => live && setLoading(false));
    setVersion('加载中...');
    getAppVersion().then(
      (v) => live && setVersion(v),
      () => live && setVersion('未知'),
    );
    return () => {
      live = false;
    };
  }, []);

  const edit = (patch: Partial<SettingsForm>) => setForm((f) => (f ? { ...f, ...patch } : f));

  async function save() {
    if (!loaded || !form) return;
    const invalid = validateSettings(form, loaded);
    if (invalid) {
      setError(invalid);
      setNotice(null);
      return;
    }
    const patch = buildSettingsPatch(form, loaded);
    setSaving(true);
    setError(null);
    setNotice(null);
    try {
      const next = await updateSettings(patch);
      setLoaded(next);
      setForm(formFromSettings(next));
      setNotice('已保存');
    } catch (e) {
      setError(codedMessage(e));
    } finally {
      setSaving(false);
    }
  }

  async function checkUpdates() {
    setChecking(true);
    setError(null);
    setNotice(null);
    try {
      const result = await checkForUpdates();
      setNotice(result.message);
      if (result.currentVersion) setVersion(result.currentVersion);
    } catch (e) {
      setError(codedMessage(e));
    } finally {
      setChecking(false);
    }
  }

  const present = (provider: 'qwen-vl' | 'claude-vision' | 'baidu' | 'gpt-proxy') =>
    loaded?.cloudApiKeyPresent?.[provider] === true;

  return (
    <Dialog label="设置" align="top" className="max-w-[720px]">
      <DialogHeader>
        <h2 className="text-base font-semibold">设置</h2>
        <Button variant="ghost" size="sm" className="ml-auto" disabled={saving} onClick={onClose}>
          关闭
        </Button>
      </DialogHeader>
      <div className="flex min-h-0 flex-col gap-3 overflow-y-auto px-5 py-4">
        {loading && <p className="text-sm text-fg-dim">加载中…</p>}
        {!loading && form && (
          <>
            <Section title="默认值">
              <div className="grid grid-cols-2 gap-3">
                <Field label="默认赔率 defaultRate">
                  <input className={`${inputClass} font-mono`} value={form.defaultRate} onChange={(e) => edit({ defaultRate: e.target.value })} />
                </Field>
                <Field label="可接受亏损资金池">
                  <input
                    className={`${inputClass} font-mono`}
                    value={form.exposureCapital}
                    onChange={(e) => edit({ exposureCapital: e.target.value })}
                  />
                </Field>
              </div>
            </Section>

            <Section title="OCR 引擎">
              <Field label="OCR 引擎 ocrEngine">
                <select className={selectClass} value={form.ocrEngine} onChange={(e) => edit({ ocrEngine: e.target.value })}>
                  {ENGINE_OPTIONS.map((o) => (
                    <option key={o.value} value={o.value}>
                      {o.label}
                    </option>
                  ))}
                </select>
              </Field>
            </Section>

            {form.ocrEngine === 'local' && (
              <Section title="GPT 中转（本地 OCR）">
                <Field label="Base URL（必填）">
                  <input
                    className={`${inputClass} font-mono`}
                    placeholder="https://api.example.com/v1"
                    value={form.gptProxyBaseUrl}
                    onChange={(e) => edit({ gptProxyBaseUrl: e.target.value })}
                  />
                </Field>
                <div className="grid grid-cols-2 gap-3">
                  <Field label="模型名称">
                    <input
                      className={`${inputClass} font-mono`}
                      placeholder="gpt-4o"
                      value={form.gptProxyModel}
                      onChange={(e) => edit({ gptProxyModel: e.target.value })}
                    />
                  </Field>
                  <Field label="API Key " extra={<KeyBadge present={present('gpt-proxy')} />}>
                    <input
                      type="password"
                      autoComplete="off"
                      className={`${inputClass} font-mono`}
                      placeholder="已保存，留空则不改变"
                      value={form.apiKeyGptProxy}
                      onChange={(e) => edit({ apiKeyGptProxy: e.target.value })}
                    />
                  </Field>
                </div>
              </Section>
            )}

            <Section title="版本信息">
              <div className="flex items-center justify-between">
                <span className="text-sm text-fg-2">
                  当前版本：<span className="font-mono text-fg tabular">{version}</span>
                </span>
                <Button disabled={checking || saving || loading} onClick={() => void checkUpdates()}>
                  {checking ? '检查中…' : '检查更新'}
                </Button>
              </div>
            </Section>

            {form.ocrEngine === 'cloud' && (
              <Section title="云端 OCR 凭据">
                <div className="grid grid-cols-2 gap-x-3 gap-y-2">
                  <Field label="供应商 cloudOcrProvider">
                    <select
                      className={selectClass}
                      value={form.cloudOcrProvider}
                      onChange={(e) => edit({ cloudOcrProvider: e.target.value })}
                    >
                      {PROVIDER_OPTIONS.map((o) => (
                        <option key={o.value} value={o.value}>
                          {o.label}
                        </option>
                      ))}
                    </select>
                  </Field>
                  {PROVIDER_OPTIONS.map((o) => (
                    <Field key={o.value} label={`${o.value} API Key `} extra={<KeyBadge present={present(o.value)} />}>
                      <input
                        type="password"
                        autoComplete="off"
                        className={`${inputClass} font-mono`}
                        placeholder="已保存，留空则不改变"
                        value={form[o.key]}
                        onChange={(e) => edit({ [o.key]: e.target.value })}
                      />
                    </Field>
                  ))}
                </div>
              </Section>
            )}

            <Section title="数据导入导出">
              <div className="flex gap-2">
                <Button disabled={saving} onClick={onExport}>
                  导出 CSV
                </Button>
                <Button disabled={saving} onClick={onImport}>
                  导入 CSV
                </Button>
              </div>
            </Section>
          </>
        )}
        {error && <ErrorBox>{error}</ErrorBox>}
        {notice && <NoticeBox>{notice}</NoticeBox>}
      </div>
      <DialogFooter>
        <Button disabled={saving} onClick={onClose}>
          取消
        </Button>
        <Button variant="primary" disabled={saving || loading || !form} onClick={() => void save()}>
          {saving ? '保存中…' : '保存'}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
